/*
 * Exercises statements, typed queries, error kinds and transactions against a real SQLite file.
 * Each test opens its own database in a fresh temporary directory, so no rows carry over, and does
 * its work through one acquired handle.
 */
#include <gtest/gtest.h>

#include "database/sqlite.hpp"
#include "support/temp_dir.hpp"

using namespace korvel;

TEST(Sqlite, CachedStatementRebindsAfterRun) {
  korvel::testing::TempDir dir;
  auto db = database::Db::Open((dir / "t.db").string()).value();
  auto c = db->Acquire();
  ASSERT_TRUE(c.Exec("CREATE TABLE t (v INTEGER NOT NULL)"));
  // One handle reused for several rows: each Run must take the new binding.
  auto st = c.Prepare("INSERT INTO t (v) VALUES (?)").value();
  for (int i = 1; i <= 3; ++i) {
    st.Bind(1, i);
    ASSERT_TRUE(st.Run());
  }
  // 1 + 2 + 3 = 6; a binding stuck at the first value would give 3.
  EXPECT_EQ(*c.QueryInt("SELECT sum(v) FROM t"), 6);
}

TEST(Sqlite, BoundViewsAreReadWhenTheStatementRuns) {
  korvel::testing::TempDir dir;
  auto db = database::Db::Open((dir / "t.db").string()).value();
  auto c = db->Acquire();
  ASSERT_TRUE(c.Exec("CREATE TABLE t (a TEXT NOT NULL, b TEXT NOT NULL)"));
  // Declared outside the statement's block so the viewed characters outlive it.
  std::string a = "first", b;
  {
    auto st = c.Prepare("INSERT INTO t (a, b) VALUES (?, ?)").value();
    st.BindView(1, a).BindView(2, b);  // an empty string's data may be null
    // Column b is NOT NULL, so this succeeds only if the empty view is stored as an empty string
    // rather than NULL.
    ASSERT_TRUE(st.Run());
    a = "second";
    st.BindView(1, a).BindView(2, a);
    ASSERT_TRUE(st.Run());
  }
  EXPECT_EQ(*c.QueryText("SELECT group_concat(a || ':' || b, ',') FROM t"), "first:,second:second");
}

TEST(Sqlite, NoRowIsNotFoundAndConstraintIsConflict) {
  korvel::testing::TempDir dir;
  auto db = database::Db::Open((dir / "t.db").string()).value();
  auto c = db->Acquire();
  ASSERT_TRUE(c.Exec("CREATE TABLE t (v INTEGER PRIMARY KEY)"));
  // A plain column select on an empty table yields no row, whereas count(*) would yield one
  // holding 0.
  auto none = c.QueryInt("SELECT v FROM t");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().Is(ErrorKind::NotFound));
  ASSERT_TRUE(c.Run("INSERT INTO t (v) VALUES (?)", 1));
  auto dup = c.Run("INSERT INTO t (v) VALUES (?)", 1);
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrorKind::Conflict));
}

TEST(Sqlite, TransactionRollsBackUnlessCommitted) {
  korvel::testing::TempDir dir;
  auto db = database::Db::Open((dir / "t.db").string()).value();
  auto c = db->Acquire();
  ASSERT_TRUE(c.Exec("CREATE TABLE t (v INTEGER)"));
  {
    auto tx = c.Begin().value();
    // The scope ends without Commit, so destroying tx must undo this insert and the count below
    // stays 0.
    ASSERT_TRUE(c.Run("INSERT INTO t (v) VALUES (1)"));
  }
  EXPECT_EQ(*c.QueryInt("SELECT count(*) FROM t"), 0);
  {
    auto tx = c.Begin().value();
    ASSERT_TRUE(c.Run("INSERT INTO t (v) VALUES (1)"));
    ASSERT_TRUE(tx.Commit());
  }
  EXPECT_EQ(*c.QueryInt("SELECT count(*) FROM t"), 1);
}
