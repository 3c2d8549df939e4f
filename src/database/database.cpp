#include "database/database.hpp"

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <set>
#include <span>
#include <system_error>

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include "util/embedded.hpp"

namespace korvel::database::migrations {
std::span<const util::EmbeddedFile> Files();
}

namespace korvel::database {

namespace fs = std::filesystem;

namespace {

constexpr const char* kPragmas[] = {
    "PRAGMA foreign_keys = ON",
    "PRAGMA journal_mode = WAL",
    "PRAGMA synchronous = NORMAL",
    // Statement journals of multi-row writes inside a transaction stay in
    // memory instead of spilling to files in the temp folder.
    "PRAGMA temp_store = MEMORY",
    // Checkpoint every 32 MB of log rather than 4: a library scan rewrites the
    // same index pages many times, and each checkpoint costs two disk syncs.
    "PRAGMA wal_autocheckpoint = 8000",
};
constexpr int kBusyTimeoutMs = 5000;

// Readers: query_only makes a stray write fail at once instead of reaching
// for the write lock. Their busy timeout only ever applies to the short
// moments of WAL recovery; in WAL mode another connection's write lock,
// even an exclusive one, never blocks a reader.
constexpr const char* kReaderPragmas[] = {
    "PRAGMA query_only = ON",
    "PRAGMA temp_store = MEMORY",
    // 1 MB of page cache each rather than 2: every reader keeps its cache
    // for as long as it lives, and a page it lacks is one read away in the
    // system's file cache. No memory mapping (the default, stated): mapped
    // pages would count against the server's resident memory.
    "PRAGMA cache_size = -1024",
    "PRAGMA mmap_size = 0",
};
// Handlers run on a pool of 8 workers plus the network threads' quick
// routes; most requests hold a reader for well under a millisecond.
constexpr int kReaderCount = 4;

// "%q" of the error texts: a double-quoted, backslash-escaped string.
std::string quoted(std::string_view s) { return fmt::format("{:?}", s); }

bool isMigrationFile(std::string_view name) {
  return name.find('/') == std::string_view::npos && name.size() > 4 && name.substr(name.size() - 4) == ".sql";
}

void pruneAutoBackups(const fs::path& dir) {
  std::error_code ec;
  std::vector<std::string> names;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code sec;
    if (!it->is_regular_file(sec)) continue;
    std::string name = it->path().filename().string();
    if (name.starts_with(kAutoBackupPrefix) && name.ends_with(".db")) names.push_back(std::move(name));
  }
  std::sort(names.begin(), names.end());
  for (size_t i = 0; i + kMaxAutoBackups < names.size(); ++i) fs::remove(dir / names[i], ec);
}

std::string localStamp(util::TimePoint now) {
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

}  // namespace

Result<std::shared_ptr<Db>> Open(const std::string& path) {
  // The database holds credentials (session hashes, the alias secret): only
  // its owner reads it. SQLite gives its -wal and -shm files the mode of the
  // main file, so a new file starts owner-only and an older one is narrowed.
  if (!path.empty() && path != ":memory:" && !path.starts_with("file:")) {
    if (int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600); fd >= 0) ::close(fd);
    for (const char* suffix : {"", "-wal", "-shm"}) ::chmod((path + suffix).c_str(), 0600);
  }
  auto opened = Db::Open(path);
  if (!opened) return Wrap(opened.error(), "open sqlite database");
  auto db = std::move(*opened);
  {
    auto c = db->Acquire();
    sqlite3_busy_timeout(c.Raw(), kBusyTimeoutMs);
    for (const char* pragma : kPragmas) {
      if (auto r = c.Exec(pragma); !r) {
        Error e = Wrap(r.error(), "apply pragma {}", quoted(pragma));
        db->Close();  // the lock is recursive: closing while holding it is fine
        return e;
      }
    }
  }
  // After the writer: the readers find the file already in WAL mode.
  auto readers = db->OpenReaders(kReaderCount, [](Conn& c) -> Result<void> {
    sqlite3_busy_timeout(c.Raw(), kBusyTimeoutMs);
    for (const char* pragma : kReaderPragmas)
      if (auto r = c.Exec(pragma); !r) return Wrap(r.error(), "apply pragma {}", quoted(pragma));
    return {};
  });
  if (!readers) {
    db->Close();
    return readers.error();
  }
  return db;
}

std::vector<std::string> MigrationVersions() {
  std::vector<std::string> out;
  for (const auto& f : migrations::Files())
    if (isMigrationFile(f.path)) out.emplace_back(f.path);
  std::sort(out.begin(), out.end());
  return out;
}

Result<void> Migrate(const std::shared_ptr<Db>& db) {
  auto c = db->Acquire();
  if (auto r = c.Exec("CREATE TABLE IF NOT EXISTS schema_migrations ("
                      " version TEXT PRIMARY KEY,"
                      " applied_at TEXT NOT NULL DEFAULT (strftime('%Y-%m-%dT%H:%M:%fZ','now')))");
      !r)
    return Wrap(r.error(), "create schema_migrations table");

  for (const std::string& version : MigrationVersions()) {
    auto applied = c.QueryInt("SELECT COUNT(*) FROM schema_migrations WHERE version = ?", version);
    if (!applied) return Wrap(applied.error(), "check migration {}", version);
    if (*applied > 0) continue;

    const util::EmbeddedFile* file = util::FindEmbedded(migrations::Files(), version);
    if (!file) return MakeError(ErrorKind::NotFound, "read migration {}: file does not exist", version);

    auto apply = [&]() -> Result<void> {
      auto tx = TRY(c.Begin());
      TRY(c.Exec(file->data));
      TRY(c.Run("INSERT INTO schema_migrations (version) VALUES (?)", version));
      return tx.Commit();
    };
    if (auto r = apply(); !r) return Wrap(r.error(), "apply migration {}", version);
  }
  return {};
}

Result<std::string> BackupBeforeMigrate(const std::shared_ptr<Db>& db, const std::string& dataDir) {
  return BackupBeforeMigrate(db, dataDir, std::chrono::system_clock::now());
}

Result<std::string> BackupBeforeMigrate(const std::shared_ptr<Db>& db, const std::string& dataDir,
                                        util::TimePoint now) {
  auto c = db->Acquire();
  auto has = TRY(c.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'schema_migrations'"));
  if (has == 0) return std::string();

  std::set<std::string> applied;
  {
    auto st = TRY(c.Prepare("SELECT version FROM schema_migrations"));
    while (TRY(st.Step())) applied.insert(st.Text(0));
  }
  auto versions = MigrationVersions();
  bool pending = std::any_of(versions.begin(), versions.end(), [&](const std::string& v) { return !applied.count(v); });
  if (!pending) return std::string();

  fs::path dir = fs::path(dataDir) / "backups";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("backup before migration: create {}: {}", dir.string(), ec.message());

  std::string path = (dir / (std::string(kAutoBackupPrefix) + localStamp(now) + ".db")).string();
  if (auto r = c.Run("VACUUM INTO ?", path); !r) return Wrap(r.error(), "backup before migration");
  pruneAutoBackups(dir);
  return path;
}

}  // namespace korvel::database
