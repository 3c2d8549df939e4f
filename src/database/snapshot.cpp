#include "database/snapshot.hpp"

#include <sqlite3.h>

#include <utility>

namespace korvel::database {

namespace {

// Names come from this table only, never from outside.
const char* countQuery(CountedTable t) {
  switch (t) {
    case CountedTable::Mangas:
      return "SELECT COUNT(*) FROM mangas";
    case CountedTable::Chapters:
      return "SELECT COUNT(*) FROM chapters";
    case CountedTable::ReadingProgress:
      return "SELECT COUNT(*) FROM reading_progress";
  }
  return "SELECT 0";
}

// "file:" address of a path: forward slashes, and the characters a URI gives
// a meaning to escaped.
std::string fileURI(const std::string& path) {
  std::string out = "file:";
  for (char c : path) {
    switch (c) {
      case '%':
        out += "%25";
        break;
      case '?':
        out += "%3f";
        break;
      case '#':
        out += "%23";
        break;
      case '\\':
        out += '/';
        break;
      default:
        out += c;
    }
  }
  return out + "?mode=ro";
}

Error rawError(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
  return Error{ErrorKind::Other, msg ? msg : sqlite3_errstr(rc)};
}

// One statement with one text column read from its first row.
Result<std::string> firstText(sqlite3* db, const char* sql) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db, sql, -1, &st, nullptr);
  if (rc != SQLITE_OK) return rawError(db, rc);
  rc = sqlite3_step(st);
  std::string out;
  if (rc == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    if (t) out = reinterpret_cast<const char*>(t);
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return rc == SQLITE_DONE ? Error{ErrorKind::NotFound, "no rows"} : rawError(db, rc);
  return out;
}

}  // namespace

Result<void> SnapshotInto(Db& db, const std::string& target) {
  const std::string& path = db.Path();
  if (path.empty() || path == ":memory:") {
    auto c = db.Acquire();
    return c.Run("VACUUM INTO ?", target);
  }
  // A connection of its own: the pool's readers refuse writes (query_only),
  // which the copy into the target counts as, and the writer would hold
  // every write back for as long as the copy takes. In WAL mode this one
  // reads a snapshot beside the writer.
  sqlite3* c = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &c, SQLITE_OPEN_READWRITE | SQLITE_OPEN_FULLMUTEX, nullptr);
  if (rc != SQLITE_OK) {
    Error e = rawError(c, rc);
    sqlite3_close_v2(c);
    return e;
  }
  sqlite3_busy_timeout(c, 5000);
  sqlite3_stmt* st = nullptr;
  rc = sqlite3_prepare_v2(c, "VACUUM INTO ?", -1, &st, nullptr);
  if (rc == SQLITE_OK) {
    sqlite3_bind_text(st, 1, target.c_str(), static_cast<int>(target.size()), SQLITE_TRANSIENT);
    rc = sqlite3_step(st);
  }
  Result<void> out;
  if (rc != SQLITE_DONE && rc != SQLITE_OK) out = rawError(c, rc);
  sqlite3_finalize(st);
  sqlite3_close_v2(c);
  return out;
}

Result<std::string> IntegrityCheck(Db& db) {
  auto c = db.Read();
  return c.QueryText("PRAGMA integrity_check");
}

Result<int64_t> CountRows(Db& db, CountedTable table) {
  auto c = db.Read();
  return c.QueryInt(countQuery(table));
}

Result<ReadOnlyFile> ReadOnlyFile::Open(const std::string& path) {
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(fileURI(path).c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, nullptr);
  if (rc != SQLITE_OK) {
    Error e = rawError(db, rc);
    sqlite3_close_v2(db);
    return e;
  }
  return ReadOnlyFile(db);
}

ReadOnlyFile::ReadOnlyFile(ReadOnlyFile&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}

ReadOnlyFile::~ReadOnlyFile() {
  if (db_) sqlite3_close_v2(db_);
}

Result<std::string> ReadOnlyFile::IntegrityCheck() { return firstText(db_, "PRAGMA integrity_check"); }

Result<std::vector<std::string>> ReadOnlyFile::MigrationVersions() {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, "SELECT version FROM schema_migrations ORDER BY version", -1, &st, nullptr);
  if (rc != SQLITE_OK) return rawError(db_, rc);
  std::vector<std::string> out;
  while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
    const unsigned char* t = sqlite3_column_text(st, 0);
    out.emplace_back(t ? reinterpret_cast<const char*>(t) : "");
  }
  sqlite3_finalize(st);
  if (rc != SQLITE_DONE) return rawError(db_, rc);
  return out;
}

Result<int64_t> ReadOnlyFile::CountRows(CountedTable table) {
  sqlite3_stmt* st = nullptr;
  int rc = sqlite3_prepare_v2(db_, countQuery(table), -1, &st, nullptr);
  if (rc != SQLITE_OK) return rawError(db_, rc);
  rc = sqlite3_step(st);
  int64_t n = rc == SQLITE_ROW ? sqlite3_column_int64(st, 0) : 0;
  sqlite3_finalize(st);
  if (rc != SQLITE_ROW) return rawError(db_, rc);
  return n;
}

}  // namespace korvel::database
