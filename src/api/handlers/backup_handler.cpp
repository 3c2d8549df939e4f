/*
 * Serves a database snapshot as a download, and passes the steps of a restore to the shared
 * restore manager. Get writes the snapshot to a temporary file, opens it, removes its name and
 * sends it from the open descriptor. The restore handlers keep no state of their own: Upload
 * returns an id, which the client sends back to Confirm or Cancel, and Status reports the outcome
 * afterwards.
 */
#include "api/handlers/backup_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>

#include "database/snapshot.hpp"
#include "http/multipart.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "restore/manager.hpp"
#include "util/clock.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace fs = std::filesystem;
namespace json = boost::json;
using httpx::Problem;

namespace {

constexpr std::string_view kBackupFailed = "La sauvegarde a échoué — réessaie dans un instant";

http::Response backupFailed() { return http::Response::Text(500, kBackupFailed); }

}  // namespace

BackupHandler::BackupHandler(std::shared_ptr<database::Db> db, std::string dataDir, std::shared_ptr<util::Logger> log)
    : db_(std::move(db)), dataDir_(std::move(dataDir)), log_(log ? std::move(log) : util::Logger::Discard()) {}

http::Response BackupHandler::Get(http::Request& r) {
  const std::string stamp = restore::LocalStamp(std::chrono::system_clock::now());
  const std::string tmp = (fs::path(dataDir_) / ("backup-tmp-" + stamp + ".db")).string();
  std::shared_ptr<http::FileHandle> handle;
  struct stat st {};
  {
    // Held only until the file is open, so a slow download does not keep the next backup waiting.
    std::lock_guard l(mu_);
    ::unlink(tmp.c_str());
    // The temporary file goes away on every way out: once open, the
    // download reads it through its descriptor alone.
    struct Remove {
      const std::string& path;
      // Declared after the lock guard, this object is destroyed before it, so the name is removed
      // while the mutex is still held. The path is a reference to tmp, which outlives the block.
      ~Remove() { ::unlink(path.c_str()); }
    } remove{tmp};
    if (auto snap = database::SnapshotInto(*db_, tmp); !snap) {
      log_->Error("backup_failed", {{"error", snap.error().message}});
      return backupFailed();
    }
    // O_NOFOLLOW makes the open fail if the name is a symbolic link; O_CLOEXEC keeps the
    // descriptor out of programs the server starts.
    const int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return backupFailed();
    handle = std::make_shared<http::FileHandle>(fd);
    // Size and times are read from the descriptor, not the path, so they describe the very file
    // being sent, and they are taken before its name goes away.
    if (::fstat(fd, &st) != 0) return backupFailed();
  }
  http::Response base;
  base.headers.Set("Content-Type", "application/octet-stream");
  base.headers.Set("Content-Disposition", fmt::format("attachment; filename=\"korvel-{}.db\"", stamp));
  return http::ServeOpenFile(r, handle, st, "korvel-" + stamp + ".db", std::move(base));
}

RestoreHandler::RestoreHandler(std::shared_ptr<restore::Manager> manager) : manager_(std::move(manager)) {}

// Reads the parts in order and uses the first one named "backup" that has a file name; parts
// before it are skipped and any after it are not looked at.
http::Response RestoreHandler::Upload(http::Request& r) {
  auto boundary = http::MultipartReader::Boundary(r.headers.Get("Content-Type"));
  if (!boundary) return httpx::Answer(Problem::NoFileReceived);
  http::StringBodyReader buffered(r.body);
  // A request with a body reader is read as a stream; otherwise the body already in memory is
  // wrapped in the same interface.
  http::BodyReader& src = r.body_reader ? *r.body_reader : buffered;
  http::MultipartReader mr(src, std::move(*boundary));
  for (;;) {
    auto part = mr.NextPart();
    // A read error and the end of the parts both stop here, which is what ends the loop when no
    // part matches.
    if (!part || !*part) return httpx::Answer(Problem::NoFileReceived);
    if ((*part)->name != "backup" || (*part)->filename.empty()) continue;
    auto inspection = manager_->Inspect(mr.Part());
    if (!inspection) {
      // Invalid is answered as if no file had come; other errors carry the manager's own message
      // to the client.
      if (inspection.error().Is(ErrorKind::Invalid)) return httpx::Answer(Problem::NoFileReceived);
      return httpx::AnswerWith(Problem::InvalidBackup, inspection.error().message);
    }
    json::object o;
    o["id"] = inspection->id;
    o["mangas"] = inspection->mangas;
    o["chapters"] = inspection->chapters;
    o["progress"] = inspection->progress;
    o["schema_version"] = inspection->schema_version;
    o["current_version"] = inspection->current_version;
    return httpx::WriteJSON(200, o);
  }
}

http::Response RestoreHandler::Confirm(http::Request& r) {
  if (auto c = manager_->Confirm(r.Param("id")); !c)
    return httpx::AnswerWith(Problem::RestoreFailed, c.error().message);
  return httpx::WriteJSON(200, json::object{{"restarting", true}});
}

http::Response RestoreHandler::Cancel(http::Request& r) {
  manager_->Cancel(r.Param("id"));
  return httpx::WriteJSON(200, json::object{{"ok", true}});
}

http::Response RestoreHandler::Status(http::Request&) {
  auto out = manager_->ConsumeOutcome();
  // No outcome gives "restored": false alone, while a failed restore also has "integrity_ok" and
  // "mangas", so clients can tell the two apart.
  if (!out) return httpx::WriteJSON(200, json::object{{"restored", false}});
  json::object o;
  o["restored"] = out->restored;
  o["integrity_ok"] = out->integrity_ok;
  o["mangas"] = out->mangas;
  if (!out->error.empty()) o["error"] = out->error;
  return httpx::WriteJSON(200, o);
}

}  // namespace korvel::handlers
