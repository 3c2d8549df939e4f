#pragma once
// A migrated korvel.db in its own temporary folder, for repository tests:
//   korvel::testing::FreshDb f;  auto c = f.db->Acquire(); …
// Throws (which fails the test) when opening or migrating fails.
#include <memory>
#include <string>

#include "database/sqlite.hpp"
#include "support/temp_dir.hpp"

struct sqlite3;

namespace korvel::testing {

struct FreshDb {
  FreshDb();
  ~FreshDb();

  TempDir dir;                       // also usable as a data directory
  std::string path;                  // dir/korvel.db
  std::shared_ptr<database::Db> db;  // opened with the production settings, all migrations applied
};

// A plain SQLite connection of its own to a database file, as another process
// (the sqlite3 shell, `korvel set-library`, a backup) would hold one.
class OtherConnection {
 public:
  explicit OtherConnection(const std::string& path);
  ~OtherConnection();
  OtherConnection(const OtherConnection&) = delete;
  OtherConnection& operator=(const OtherConnection&) = delete;
  // Runs sql; a failure also fails the current test.
  bool Exec(const std::string& sql);
  // First column of the first row, "" when there is none.
  std::string Text(const std::string& sql);

 private:
  sqlite3* db_ = nullptr;
};

}  // namespace korvel::testing
