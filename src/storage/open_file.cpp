#include "storage/open_file.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace korvel::storage {

RegularFile::RegularFile(RegularFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), st_(o.st_) {}

RegularFile& RegularFile::operator=(RegularFile&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    st_ = o.st_;
  }
  return *this;
}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

int RegularFile::Release() { return std::exchange(fd_, -1); }

int OpenRegularFd(int dirFd, const char* name, Links links, struct stat& st, NonBlocking nonBlocking) {
  // O_NONBLOCK: opening a FIFO for reading returns at once instead of waiting
  // for a writer. O_NOCTTY: a terminal device never becomes ours.
  int flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY;
  if (links == Links::Refuse) flags |= O_NOFOLLOW;
  const int fd = ::openat(dirFd, name, flags);
  if (fd < 0) return -errno;
  // Checked on what was opened, not on the name: the name may have changed since.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return -EINVAL;
  }
  if (nonBlocking == NonBlocking::Keep) return fd;
  // Regular files never block on open; reads of them should wait for the disk as usual.
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl < 0 || ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK) != 0) {
    const int err = errno;
    ::close(fd);
    return -err;
  }
  return fd;
}

namespace {

Result<RegularFile> openResult(int dirFd, const std::string& name, Links links) {
  struct stat st {};
  const int fd = OpenRegularFd(dirFd, name.c_str(), links, st);
  if (fd >= 0) return RegularFile(fd, st);
  const int err = -fd;
  if (err == EINVAL) return Error{ErrorKind::Invalid, fmt::format("open {}: not a regular file", name)};
  const ErrorKind kind = err == ENOENT || err == ENOTDIR ? ErrorKind::NotFound : ErrorKind::Other;
  return Error{kind, fmt::format("open {}: {}", name, std::strerror(err))};
}

}  // namespace

Result<RegularFile> OpenRegular(const std::string& path, Links links) { return openResult(AT_FDCWD, path, links); }

Result<RegularFile> OpenRegularAt(int dirFd, const std::string& name, Links links) {
  return openResult(dirFd, name, links);
}

}  // namespace korvel::storage
