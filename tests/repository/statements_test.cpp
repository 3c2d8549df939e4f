// Every repository's statements compile on a freshly migrated database, so a
// mistake in one stops the start-up (and this test), not a request.
#include <gtest/gtest.h>

#include <set>

#include "database/sqlite.hpp"
#include "repository/common.hpp"
#include "support/fresh_db.hpp"

namespace korvel::repository {
namespace {

// Collects the repository names in a set while compiling each statement, so that one pass finds
// duplicates, empty lists and SQL that does not fit the migrated schema.
TEST(Statements, EveryRepositoryPreparesOnAFreshDatabase) {
  testing::FreshDb f;
  auto sets = AllStatements();
  std::set<std::string_view> names;
  for (const auto& set : sets) {
    SCOPED_TRACE(set.repository);
    EXPECT_TRUE(names.insert(set.repository).second) << "listed twice";
    EXPECT_FALSE(set.statements.empty());
    auto c = f.db->Acquire();
    // Prepare compiles without binding or running, so a missing table or column shows up although
    // the tables hold no rows.
    for (auto sql : set.statements) EXPECT_TRUE(c.Prepare(sql)) << sql;
  }
  // An exact count: adding a repository to AllStatements means raising this number too.
  EXPECT_EQ(names.size(), 15u) << "a repository is missing from AllStatements";
  auto r = PrepareStatements(*f.db);
  EXPECT_TRUE(r) << r.error().message;
}

TEST(Statements, AMistakeNamesTheRepositoryAndTheText) {
  testing::FreshDb f;
  // Everything before the mangaz statement compiles, so the error has to single out the second
  // text of the second set.
  const StatementSet sets[] = {
      {"fine", {"SELECT 1"}},
      {"broken", {"SELECT id FROM mangas", "SELECT id FROM mangaz WHERE id = ?"}},
  };
  auto r = PrepareStatements(*f.db, sets);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("prepare broken statement"), std::string::npos) << r.error().message;
  EXPECT_NE(r.error().message.find("mangaz"), std::string::npos) << r.error().message;
}

TEST(Statements, NotFoundIsWrappedTheRepositoryWay) {
  Error e = NoRows("get chapter {}", 3);
  EXPECT_TRUE(e.Is(ErrorKind::NotFound));
  EXPECT_EQ(e.message, "get chapter 3: sql: no rows in result set");
  // Without a format there is no prefix and no leading colon.
  EXPECT_EQ(NoRows().message, "sql: no rows in result set");
}

}  // namespace
}  // namespace korvel::repository
