// The writer and the pool of read-only connections opened by database::Open,
// on a real file, with a second SQLite connection standing in for another
// process (the sqlite3 shell, `korvel set-library`, a backup).
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"

using namespace korvel;
using namespace std::chrono_literals;

namespace {

struct PoolFixture : ::testing::Test {
  korvel::testing::TempDir dir;
  std::string path = (dir / "korvel.db").string();
  std::shared_ptr<database::Db> db = database::Open(path).value();

  void SetUp() override {
    auto c = db->Acquire();
    ASSERT_TRUE(c.Exec("CREATE TABLE t (v INTEGER NOT NULL)"));
    ASSERT_TRUE(c.Run("INSERT INTO t (v) VALUES (?)", 1));
  }
  void TearDown() override { db->Close(); }

  // The read on its own thread, bounded: a read stuck behind a lock fails
  // here instead of hanging the suite.
  Result<int64_t> readSum() {
    auto f = std::async(std::launch::async, [this] { return db->Read().QueryInt("SELECT sum(v) FROM t"); });
    if (f.wait_for(10s) != std::future_status::ready) return Error{ErrorKind::Other, "read still waiting"};
    return f.get();
  }
};

TEST_F(PoolFixture, ReadersAreReadOnlyAndSeeCommittedWrites) {
  EXPECT_GT(db->ReaderCount(), 1);
  {
    auto r = db->Read();
    EXPECT_TRUE(r.ReadOnly());
    auto write = r.Run("INSERT INTO t (v) VALUES (?)", 5);
    EXPECT_FALSE(write) << "a reader refuses writes";
  }
  EXPECT_FALSE(db->Acquire().ReadOnly());
  ASSERT_TRUE(db->Acquire().Run("INSERT INTO t (v) VALUES (?)", 2));
  // Every reader of the pool, each with its own statement cache, sees it.
  for (int i = 0; i < 2 * db->ReaderCount(); ++i) EXPECT_EQ(readSum().value(), 3);
}

TEST_F(PoolFixture, ReadDoesNotWaitForAnotherConnectionsWriteLock) {
  korvel::testing::OtherConnection other(path);
  other.Exec("BEGIN EXCLUSIVE");
  other.Exec("INSERT INTO t (v) VALUES (100)");
  // The outsider's uncommitted row is not seen, and the read does not wait.
  EXPECT_EQ(readSum().value(), 1);
  other.Exec("COMMIT");
  EXPECT_EQ(readSum().value(), 101);
}

TEST_F(PoolFixture, ReadDoesNotWaitForOurOwnWriterOnAnotherThread) {
  std::promise<void> locked, release;
  std::thread writer([&] {
    auto c = db->Acquire();
    auto tx = c.Begin().value();
    ASSERT_TRUE(c.Run("INSERT INTO t (v) VALUES (?)", 10));
    locked.set_value();
    release.get_future().wait();
    ASSERT_TRUE(tx.Commit());
  });
  locked.get_future().wait();
  EXPECT_EQ(readSum().value(), 1) << "the writer's open transaction is not seen";
  release.set_value();
  writer.join();
  EXPECT_EQ(readSum().value(), 11);
}

TEST_F(PoolFixture, ReadInsideOwnWriteTransactionSeesIt) {
  auto c = db->Acquire();
  auto tx = c.Begin().value();
  ASSERT_TRUE(c.Run("INSERT INTO t (v) VALUES (?)", 4));
  {
    auto r = db->Read();  // same thread: the writer itself
    EXPECT_FALSE(r.ReadOnly());
    EXPECT_EQ(r.QueryInt("SELECT sum(v) FROM t").value(), 5);
  }
  ASSERT_TRUE(tx.Commit());
}

TEST_F(PoolFixture, ManyThreadsShareTheReadersAndNestedReadsKeepTheirs) {
  const int threads = 4 * db->ReaderCount();
  std::atomic<int> ok{0};
  std::vector<std::thread> pool;
  for (int i = 0; i < threads; ++i)
    pool.emplace_back([&] {
      for (int k = 0; k < 50; ++k) {
        auto outer = db->Read();
        // A read inside a read on one thread reuses the thread's reader, so a
        // full pool cannot deadlock on itself.
        auto inner = db->Read();
        if (outer.Raw() == inner.Raw() && inner.QueryInt("SELECT sum(v) FROM t").value_or(-1) == 1) ++ok;
      }
    });
  for (auto& t : pool) t.join();
  EXPECT_EQ(ok.load(), threads * 50);
}

TEST_F(PoolFixture, CloseClosesEveryConnection) {
  ASSERT_TRUE(readSum());
  db->Close();
  EXPECT_FALSE(db->IsOpen());
  auto read = db->Read().QueryInt("SELECT 1");
  ASSERT_FALSE(read);
  EXPECT_NE(read.error().message.find("closed"), std::string::npos) << read.error().message;
  EXPECT_FALSE(db->Acquire().Exec("SELECT 1"));
  // The last connection to close folds the log back and removes it: one
  // reader left open would keep it.
  EXPECT_FALSE(std::filesystem::exists(path + "-wal"));
}

TEST(ReadPool, WithoutAFileReadsGoToTheWriter) {
  auto db = database::Open(":memory:").value();
  EXPECT_EQ(db->ReaderCount(), 0);
  ASSERT_TRUE(db->Acquire().Exec("CREATE TABLE t (v INTEGER)"));
  auto r = db->Read();
  EXPECT_FALSE(r.ReadOnly());
  EXPECT_EQ(r.QueryInt("SELECT count(*) FROM t").value(), 0);
}

// The generation under which answers are kept: it moves with every committed
// change, ours or another process's, and stays put otherwise.
TEST_F(PoolFixture, GenerationMovesWithEveryCommittedChangeOnly) {
  const uint64_t start = db->Generation();
  EXPECT_EQ(readSum().value(), 1);
  ASSERT_TRUE(db->Acquire().QueryInt("SELECT count(*) FROM t"));
  EXPECT_EQ(db->Generation(), start) << "reads change nothing";

  ASSERT_TRUE(db->Acquire().Run("INSERT INTO t (v) VALUES (?)", 2));
  const uint64_t afterOurs = db->Generation();
  EXPECT_GT(afterOurs, start);
  EXPECT_EQ(db->Generation(), afterOurs);

  // An update that matches no row changes nothing.
  ASSERT_TRUE(db->Acquire().Run("UPDATE t SET v = 9 WHERE v = 100"));
  EXPECT_EQ(db->Generation(), afterOurs);

  // Another process: its own connection to the file.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open_v2(path.c_str(), &other, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(other, 5000);
  ASSERT_EQ(sqlite3_exec(other, "INSERT INTO t (v) VALUES (3)", nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close_v2(other);
  const uint64_t afterOther = db->Generation();
  EXPECT_GT(afterOther, afterOurs);
  EXPECT_EQ(readSum().value(), 6);
  EXPECT_EQ(db->Generation(), afterOther);
}

}  // namespace
