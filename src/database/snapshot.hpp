#pragma once
// Consistent copies of the live database (backups, the safety copy before a
// restore) and a read-only look into a backup file before it is restored.
#include <cstdint>
#include <string>
#include <vector>

#include "database/sqlite.hpp"
#include "util/result.hpp"

struct sqlite3;

namespace korvel::database {

// Writes a transactionally consistent copy of db into target ("VACUUM INTO"),
// which must not exist. It runs on a reader connection when the pool has
// one, so writers carry on meanwhile (WAL): a backup never stalls the server.
Result<void> SnapshotInto(Db& db, const std::string& target);

// The tables a backup's summary counts.
enum class CountedTable { Mangas, Chapters, ReadingProgress };

// First row of "PRAGMA integrity_check" ("ok" for a sound file).
Result<std::string> IntegrityCheck(Db& db);
Result<int64_t> CountRows(Db& db, CountedTable table);

// A database file opened read-only, never created nor written (an uploaded
// backup, a snapshot to check).
class ReadOnlyFile {
 public:
  static Result<ReadOnlyFile> Open(const std::string& path);
  ReadOnlyFile(ReadOnlyFile&& o) noexcept;
  ReadOnlyFile& operator=(ReadOnlyFile&&) = delete;
  ~ReadOnlyFile();

  // First row of "PRAGMA integrity_check"; an error (empty message text
  // possible) when nothing could be read, as for a file that is not SQLite.
  Result<std::string> IntegrityCheck();
  // Every version recorded in schema_migrations.
  Result<std::vector<std::string>> MigrationVersions();
  Result<int64_t> CountRows(CountedTable table);

 private:
  explicit ReadOnlyFile(sqlite3* db) : db_(db) {}
  sqlite3* db_ = nullptr;
};

}  // namespace korvel::database
