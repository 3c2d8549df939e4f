#include "diskspace/diskspace.hpp"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace korvel::diskspace {

Result<uint64_t> FreeBytes(const std::string& path) {
  if (path.find('\0') != std::string::npos) return Errorf("statvfs {}: {}", path, std::strerror(EINVAL));
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return Errorf("statvfs {}: {}", path, std::strerror(errno));
  // f_bavail excludes the root-reserved blocks, like the free space a user is told.
  return static_cast<uint64_t>(st.f_bavail) * static_cast<uint64_t>(st.f_frsize);
}

}  // namespace korvel::diskspace
