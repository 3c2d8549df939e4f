#pragma once
// Opening korvel.db, bringing its schema up to date from the embedded
// migrations, and the snapshot taken before pending migrations run.
#include <memory>
#include <string>
#include <vector>

#include "database/sqlite.hpp"
#include "util/clock.hpp"
#include "util/result.hpp"

namespace korvel::database {

// Opens the database with foreign keys on, WAL journal, synchronous NORMAL and
// a 5 s busy timeout (another process — `korvel backup`, `korvel set-library` —
// may hold the write lock for a moment; without the wait a live write would fail),
// then the pool of read-only connections (query_only) that Db::Read hands out.
Result<std::shared_ptr<Db>> Open(const std::string& path);

// Applies every embedded migration not yet recorded, in name order, each in
// one transaction together with its schema_migrations row.
Result<void> Migrate(const std::shared_ptr<Db>& db);

// Sorted file names of the embedded migrations ("001_initial.sql", …).
std::vector<std::string> MigrationVersions();

// Writes backups/avant-migration-YYYYMMDD-HHMMSS.db (local time) in dataDir
// when the database already has a schema and migrations are pending, then
// keeps the newest 5 such snapshots. Returns the snapshot path, or "" when
// none was needed.
Result<std::string> BackupBeforeMigrate(const std::shared_ptr<Db>& db, const std::string& dataDir);
// Same, with the time used for the file name given (tests).
Result<std::string> BackupBeforeMigrate(const std::shared_ptr<Db>& db, const std::string& dataDir, util::TimePoint now);

inline constexpr int kMaxAutoBackups = 5;
inline constexpr const char* kAutoBackupPrefix = "avant-migration-";

}  // namespace korvel::database
