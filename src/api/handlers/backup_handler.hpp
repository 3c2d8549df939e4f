#pragma once
// Backups and restores from the web reader: the backup download, and the
// three steps of a restore (upload and summary, confirmation, the report
// after the restart) plus cancelling an upload.
#include <memory>
#include <mutex>
#include <string>

#include "http/types.hpp"

namespace korvel::database {
class Db;
}
namespace korvel::restore {
class Manager;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class BackupHandler {
 public:
  BackupHandler(std::shared_ptr<database::Db> db, std::string dataDir, std::shared_ptr<util::Logger> log);

  // GET /api/v1/backup: a fresh snapshot as a download. Its failures are
  // answered in plain text (the browser shows them as a failed download).
  http::Response Get(http::Request& r);

 private:
  std::shared_ptr<database::Db> db_;
  std::string dataDir_;
  std::shared_ptr<util::Logger> log_;
  std::mutex mu_;  // one snapshot at a time: they share the temporary name
};

class RestoreHandler {
 public:
  explicit RestoreHandler(std::shared_ptr<restore::Manager> manager);

  http::Response Upload(http::Request& r);   // POST /api/v1/restore (multipart, file field "backup")
  http::Response Confirm(http::Request& r);  // POST /api/v1/restore/{id}/confirm
  http::Response Cancel(http::Request& r);   // DELETE /api/v1/restore/{id}
  http::Response Status(http::Request& r);   // GET /api/v1/restore/status

  // The upload's limit: the whole body.
  static constexpr uint64_t kUploadLimit = 4ull << 30;

 private:
  std::shared_ptr<restore::Manager> manager_;
};

}  // namespace korvel::handlers
