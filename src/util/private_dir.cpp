/*
 * Creates or checks a folder step by step and returns the first failure.
 */
#include "util/private_dir.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

namespace korvel::util {
namespace {

Error sysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

}  // namespace

Result<void> EnsurePrivateDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return sysError("create " + dir, errno);
  struct stat st {};
  // An existing entry got past mkdir, so its type and owner are checked here; lstat looks at a
  // link itself, not its target.
  if (::lstat(dir.c_str(), &st) != 0) return sysError("stat " + dir, errno);
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return Errorf("{} belongs to another user", dir);
  if ((st.st_mode & 0077) != 0 && ::chmod(dir.c_str(), 0700) != 0) return sysError("chmod " + dir, errno);
  return {};
}

}  // namespace korvel::util
