#pragma once
// The free-space guard of downloads: its state and its minimum.
#include <functional>
#include <memory>

#include "http/types.hpp"

namespace korvel::downloader {
class StorageGuard;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class StorageHandler {
 public:
  // changed runs after the minimum is saved (the download queue looks again at held jobs).
  explicit StorageHandler(std::shared_ptr<downloader::StorageGuard> guard, std::shared_ptr<util::Logger> log = nullptr,
                          std::function<void()> changed = nullptr);

  http::Response Get(http::Request& r);     // GET /api/v1/storage
  http::Response Update(http::Request& r);  // PUT /api/v1/storage

 private:
  std::shared_ptr<downloader::StorageGuard> guard_;
  std::shared_ptr<util::Logger> log_;
  std::function<void()> changed_;
};

}  // namespace korvel::handlers
