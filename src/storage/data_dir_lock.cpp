#include "storage/data_dir_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <utility>

namespace korvel::storage {

namespace {

// The address the holder wrote; empty while it is still starting.
std::string readAddress(int fd) {
  char buf[256];
  const ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
  if (n <= 0) return {};
  std::string s(buf, size_t(n));
  if (auto nl = s.find('\n'); nl != std::string::npos) s.resize(nl);
  // Shown to the user as it is: keep it to printable ASCII.
  for (char c : s)
    if (c < 0x20 || c > 0x7e) return {};
  return s;
}

}  // namespace

Result<DataDirLock> DataDirLock::Acquire(const std::string& dir) {
  const std::string path = (std::filesystem::path(dir) / std::string(kDataDirLockName)).string();
  // Never through a link: the lock file is ours, in our folder.
  const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0644);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    const int err = errno;
    std::string address = err == EWOULDBLOCK ? readAddress(fd) : std::string();
    ::close(fd);
    if (err != EWOULDBLOCK) return Errorf("lock {}: {}", path, std::strerror(err));
    const std::string where = address.empty() ? std::string() : " (" + address + ")";
    return Error{ErrorKind::Busy,
                 fmt::format("Korvel est déjà lancé sur ce dossier de données{} : arrête-le d'abord.", where)};
  }
  // What a previous server wrote is stale now.
  if (::ftruncate(fd, 0) != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("truncate {}: {}", path, std::strerror(err));
  }
  return DataDirLock(fd, path);
}

DataDirLock::DataDirLock(DataDirLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)), path_(std::move(o.path_)) {}

DataDirLock::~DataDirLock() {
  if (fd_ < 0) return;
  // Emptied first, so the file never names a server that has stopped.
  if (::ftruncate(fd_, 0) != 0) {
    // Nothing more to do on the way out; the next server empties it anyway.
  }
  ::close(fd_);  // releases the lock
}

Result<void> DataDirLock::SetAddress(std::string_view address) {
  const std::string line = std::string(address) + "\n";
  if (::ftruncate(fd_, 0) != 0) return Errorf("truncate {}: {}", path_, std::strerror(errno));
  if (::pwrite(fd_, line.data(), line.size(), 0) != static_cast<ssize_t>(line.size()))
    return Errorf("write {}: {}", path_, std::strerror(errno));
  return {};
}

}  // namespace korvel::storage
