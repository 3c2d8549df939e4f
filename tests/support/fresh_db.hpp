#pragma once
// A migrated korvel.db in its own temporary folder, for repository tests:
//   korvel::testing::FreshDb f;  auto c = f.db->Acquire(); …
// Throws (which fails the test) when opening or migrating fails.
#include <memory>
#include <string>

#include "database/sqlite.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {

struct FreshDb {
  FreshDb();
  ~FreshDb();

  TempDir dir;                            // also usable as a data directory
  std::string path;                       // dir/korvel.db
  std::shared_ptr<database::Db> db;       // opened with the production settings, all migrations applied
};

}  // namespace korvel::testing
