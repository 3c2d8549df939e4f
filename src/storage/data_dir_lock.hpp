#pragma once
// One server per data folder: two processes writing one database, one
// thumbnail cache and one library would corrupt each other's work. The
// running server holds an exclusive lock on a file in the data folder for its
// whole life, and writes its address there once it listens, so a second one
// can say where the first is. Commands that only touch the database through
// SQLite (set-library) do not take it.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::storage {

inline constexpr std::string_view kDataDirLockName = "korvel.lock";

class DataDirLock {
 public:
  // Takes the lock on <dir>/korvel.lock without waiting. When another process
  // holds it: a Busy error whose message names that process's address.
  static Result<DataDirLock> Acquire(const std::string& dir);

  DataDirLock(DataDirLock&& o) noexcept;
  DataDirLock& operator=(DataDirLock&&) = delete;
  DataDirLock(const DataDirLock&) = delete;
  ~DataDirLock();  // releases the lock

  // Records the running server's address ("http://127.0.0.1:8787").
  Result<void> SetAddress(std::string_view address);

 private:
  DataDirLock(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

}  // namespace korvel::storage
