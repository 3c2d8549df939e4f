#include "api/handlers/library_handler.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "config/config.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "procutil/folder.hpp"
#include "repository/settings_repository.hpp"
#include "scanner/scanner.hpp"
#include "storage/storage.hpp"
#include "textnorm/textnorm.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

constexpr std::string_view kProbeName = ".kr-write-test";
constexpr std::string_view kBrowseDescription = "Choisir le dossier de la bibliothèque Korvel";

Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

// Everything mkdirAll could trip over, checked before anything is created,
// so a refused path never leaves half of itself on disk: a NUL byte (the
// system would silently cut the path there), a name or path too long, an
// existing part that is not a folder, or a parent we may not write to.
Result<void> checkCreatable(const std::string& dir) {
  if (dir.find('\0') != std::string::npos) return Errorf("mkdir: le chemin contient un caractère nul");
  if (dir.size() >= PATH_MAX) return sysError("mkdir", dir, ENAMETOOLONG);
  for (size_t i = 0; i < dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (j - i > NAME_MAX) return sysError("mkdir", dir, ENAMETOOLONG);
    i = j + 1;
  }
  // The deepest part that exists decides: a folder we can add to, or the
  // whole path when it is already there (the probe then tests writing).
  std::string missing;
  std::string cur = dir;
  for (;;) {
    struct stat st {};
    if (::stat(cur.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return sysError("mkdir", missing.empty() ? dir : missing, ENOTDIR);
      if (!missing.empty() && ::access(cur.c_str(), W_OK | X_OK) != 0) return sysError("mkdir", missing, errno);
      return {};
    }
    if (errno != ENOENT) return sysError("mkdir", dir, errno);
    missing = cur;
    auto slash = cur.find_last_of('/');
    if (slash == std::string::npos) return {};
    cur = slash == 0 ? "/" : cur.substr(0, slash);
  }
}

// mkdir -p with 0755 folders.
Result<void> mkdirAll(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, ENOTDIR);
  }
  auto slash = dir.find_last_of('/');
  if (slash != std::string::npos && slash > 0) TRY(mkdirAll(dir.substr(0, slash)));
  if (::mkdir(dir.c_str(), 0755) != 0) {
    int e = errno;
    // Created meanwhile by someone else: fine when it is a folder.
    if (e == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return sysError("mkdir", dir, e);
  }
  return {};
}

json::object libraryPathDTO(const std::string& dataDir, const std::string& stored) {
  json::object o;
  o["path"] = config::LibraryDir(dataDir, stored);
  o["is_default"] = stored.empty();
  return o;
}

}  // namespace

Result<void> validateWritableDir(const std::string& dir) {
  TRY(checkCreatable(dir));
  TRY(mkdirAll(dir));
  const std::string probe = dir + "/" + std::string(kProbeName);
  // O_NOFOLLOW: a link planted under the probe's name must not make us
  // truncate the file it points to.
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return sysError("open", probe, errno);
  int err = 0;
  const char ok[] = {'o', 'k'};
  ssize_t n = ::write(fd, ok, sizeof ok);
  if (n < 0)
    err = errno;
  else if (n != static_cast<ssize_t>(sizeof ok))
    err = EIO;
  if (::close(fd) != 0 && err == 0) err = errno;
  // Removed on every way out: the probe never stays behind in the owner's folder.
  int rmErr = ::unlink(probe.c_str()) == 0 ? 0 : errno;
  if (err) return sysError("write", probe, err);
  if (rmErr) return sysError("remove", probe, rmErr);
  return {};
}

LibraryHandler::LibraryHandler(std::shared_ptr<repository::SettingsRepository> settings, std::string dataDir,
                               std::shared_ptr<scanner::Scanner> scanner, std::shared_ptr<util::Logger> log)
    : settings_(std::move(settings)),
      dataDir_(std::move(dataDir)),
      scanner_(std::move(scanner)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

http::Response LibraryHandler::GetSettings(http::Request& r) {
  auto stored = settings_->GetString(r.ctx, repository::settings::kLibraryDir, "");
  if (!stored) return httpx::Fail(r, *log_, stored.error(), Problem::LibrarySettingsReadFailed);
  return httpx::WriteJSON(200, libraryPathDTO(dataDir_, *stored));
}

http::Response LibraryHandler::UpdateSettings(http::Request& r) {
  boost::system::error_code ec;
  json::value body = json::parse(r.body, ec);
  const json::string* raw = nullptr;
  if (!ec && body.is_object())
    if (auto* v = body.get_object().if_contains("path"); v && v->is_string()) raw = &v->get_string();
  if (!raw) return httpx::Answer(Problem::PathNotText);

  std::string stored = textnorm::TrimSpace(std::string_view(raw->data(), raw->size()));
  if (!stored.empty()) {  // empty: back to the default folder
    stored = storage::CleanPath(stored);
    if (stored.front() != '/') return httpx::Answer(Problem::PathNotAbsolute);
    if (auto w = validateWritableDir(stored); !w) return httpx::Answer(Problem::PathNotWritable, w.error().message);
  }
  if (auto s = settings_->SetString(r.ctx, repository::settings::kLibraryDir, stored); !s)
    return httpx::Fail(r, *log_, s.error(), Problem::LibrarySettingsSaveFailed);
  return httpx::WriteJSON(200, libraryPathDTO(dataDir_, stored));
}

http::Response LibraryHandler::BrowseFolder(http::Request& r) {
  std::string initial;
  if (auto stored = settings_->GetString(r.ctx, repository::settings::kLibraryDir, ""))
    initial = config::LibraryDir(dataDir_, *stored);
  auto chosen = procutil::BrowseFolder(r.ctx, std::string(kBrowseDescription), initial);
  http::Response res;
  if (!chosen) {
    res = httpx::Fail(r, *log_, chosen.error(), Problem::BrowseFailed);
  } else {
    res = httpx::WriteJSON(200, json::object{{"path", *chosen}});
  }
  // The owner may keep the dialog open far longer than any write limit.
  res.no_write_timeout = true;
  return res;
}

http::Response LibraryHandler::OpenFolder(http::Request& r) {
  auto stored = settings_->GetString(r.ctx, repository::settings::kLibraryDir, "");
  if (!stored) return httpx::Fail(r, *log_, stored.error(), Problem::LibrarySettingsReadFailed);
  if (auto o = procutil::OpenFolder(config::LibraryDir(dataDir_, *stored)); !o)
    return httpx::Fail(r, *log_, o.error(), Problem::OpenFolderFailed);
  return http::Response(204);
}

http::Response LibraryHandler::Rescan(http::Request& r) {
  auto report = scanner_->Scan(r.ctx);
  if (!report) return httpx::Fail(r, *log_, report.error(), Problem::ScanFailed);
  log_->Info("library_scan_completed", {{"mangas", report->MangasScanned},
                                        {"chapters", report->ChaptersScanned},
                                        {"warnings", report->Warnings.size()}});
  json::object o;
  o["mangas_scanned"] = report->MangasScanned;
  o["chapters_scanned"] = report->ChaptersScanned;
  if (report->Warnings.empty()) {
    o["warnings"] = nullptr;
  } else {
    json::array w;
    for (const auto& s : report->Warnings) w.emplace_back(s);
    o["warnings"] = std::move(w);
  }
  return httpx::WriteJSON(200, o);
}

}  // namespace korvel::handlers
