#pragma once
// The download queue seen from the web reader: list the jobs, queue one
// chapter, a chosen set or a whole series of a remote source, retry or cancel
// a job, clear the finished ones.
#include <memory>

#include "http/types.hpp"

namespace korvel::repository {
class DownloadJobRepository;
}
namespace korvel::source {
class Registry;
}
namespace korvel::downloader {
class Manager;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class DownloadHandler {
 public:
  DownloadHandler(std::shared_ptr<repository::DownloadJobRepository> jobs, std::shared_ptr<source::Registry> registry,
                  std::shared_ptr<downloader::Manager> manager, std::shared_ptr<util::Logger> log = nullptr);

  http::Response List(http::Request& r);          // GET /api/v1/downloads
  http::Response Create(http::Request& r);        // POST /api/v1/downloads
  http::Response CreateBatch(http::Request& r);   // POST /api/v1/downloads/batch
  http::Response ClearHistory(http::Request& r);  // DELETE /api/v1/downloads/history
  http::Response Retry(http::Request& r);         // POST /api/v1/downloads/{id}/retry
  http::Response Cancel(http::Request& r);        // POST /api/v1/downloads/{id}/cancel

 private:
  std::shared_ptr<repository::DownloadJobRepository> jobs_;
  std::shared_ptr<source::Registry> registry_;
  std::shared_ptr<downloader::Manager> manager_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
