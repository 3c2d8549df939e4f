/*
 * Builds a migrated database file in a temporary folder, and opens a second raw SQLite handle on a
 * database file. FreshDb throws if opening or migrating fails, so a test never starts with a
 * half-built one.
 */
#include "support/fresh_db.hpp"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <stdexcept>

#include "database/database.hpp"

namespace korvel::testing {

// Members initialise in declaration order, so dir exists before path is derived from it.
FreshDb::FreshDb() : path((dir.Path() / "korvel.db").string()) {
  auto opened = database::Open(path);
  if (!opened) throw std::runtime_error("fresh db: " + opened.error().message);
  db = *opened;
  if (auto r = database::Migrate(db); !r) throw std::runtime_error("fresh db: " + r.error().message);
}

FreshDb::~FreshDb() {
  // Runs before the members are destroyed, so the database is closed while dir still exists.
  if (db) db->Close();
}

OtherConnection::OtherConnection(const std::string& path) {
  EXPECT_EQ(sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK) << path;
  // Its own waits are generous: only the server under test must not wait.
  sqlite3_busy_timeout(db_, 10000);
}

OtherConnection::~OtherConnection() { sqlite3_close_v2(db_); }

bool OtherConnection::Exec(const std::string& sql) {
  char* err = nullptr;
  int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &err);
  EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (err ? err : "");
  sqlite3_free(err);
  return rc == SQLITE_OK;
}

std::string OtherConnection::Text(const std::string& sql) {
  sqlite3_stmt* st = nullptr;
  std::string out;
  if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW) {
    auto p = reinterpret_cast<const char*>(sqlite3_column_text(st, 0));
    // A NULL column gives a null pointer; the text is copied now because finalizing the statement
    // frees it.
    out = p ? p : "";
  }
  sqlite3_finalize(st);
  return out;
}

}  // namespace korvel::testing
