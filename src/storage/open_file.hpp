#pragma once
// Opening library files for reading. A library holds whatever was put there:
// a FIFO or a device named like an image would block a plain open until a
// writer shows up, holding the thread that asked for good. Every read of a
// library file goes through here: opened non-blocking, checked on the
// descriptor itself to be a regular file, then switched back to blocking reads.
#include <sys/stat.h>

#include <string>

#include "util/result.hpp"

namespace korvel::storage {

enum class Links { Follow, Refuse };

// An open regular file, closed with the object.
class RegularFile {
 public:
  RegularFile() = default;
  RegularFile(int fd, const struct stat& st) : fd_(fd), st_(st) {}
  RegularFile(RegularFile&& o) noexcept;
  RegularFile& operator=(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  RegularFile& operator=(const RegularFile&) = delete;
  ~RegularFile();

  int Fd() const { return fd_; }
  // What the descriptor was when opened (fstat), not what the path names now.
  const struct stat& Stat() const { return st_; }
  uint64_t Size() const { return static_cast<uint64_t>(st_.st_size); }
  // Hands the descriptor over to the caller, who closes it.
  int Release();

 private:
  int fd_ = -1;
  struct stat st_ {};
};

// The raw form, for hot paths: a descriptor with st filled in, or -errno.
// Anything but a regular file (FIFO, socket, device, directory) is -EINVAL.
// Links::Refuse fails with -ELOOP when the last component is a link.
// Whether the descriptor is switched back to blocking reads. Reads of a
// regular file do not heed O_NONBLOCK on Linux, so a caller that only reads a
// few bytes itself (the scanner's header read) may skip the two extra calls.
enum class NonBlocking { Clear, Keep };
int OpenRegularFd(int dirFd, const char* name, Links links, struct stat& st,
                  NonBlocking nonBlocking = NonBlocking::Clear);

// The same as a Result; the error message names the path, its kind is
// NotFound for a missing file and Invalid for one that is not regular.
Result<RegularFile> OpenRegular(const std::string& path, Links links = Links::Follow);
Result<RegularFile> OpenRegularAt(int dirFd, const std::string& name, Links links = Links::Follow);

}  // namespace korvel::storage
