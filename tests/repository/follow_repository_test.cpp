/*
 * Checks how followed series are queued for checking and how their new chapters are counted. A
 * follow starts unchecked; each check stores the source's chapter count and adds the new chapters
 * to a pending number, which stays until it is marked as seen. Due follows come in order of their
 * last check, so recording a result or an error also changes whose turn is next. Series must exist
 * before they are followed, and deleting one removes its follow.
 */
#include "repository/follow_repository.hpp"

#include <gtest/gtest.h>

#include "repository/reading_fixture.hpp"

namespace korvel::repository {
namespace {

class FollowRepositoryTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  FollowRepository repo{f.db};
  util::Context ctx;

  // Reduces a listing to series ids in the order received, so one comparison checks both content
  // and order.
  std::vector<int64_t> ids(const std::vector<MangaFollow>& l) {
    std::vector<int64_t> out;
    for (const auto& x : l) out.push_back(x.manga_id);
    return out;
  }
};

TEST_F(FollowRepositoryTest, DueForCheckOrdering) {
  int64_t never = testing::AddManga(*f.db, "Never");
  int64_t yesterday = testing::AddManga(*f.db, "Yesterday");
  int64_t lastWeek = testing::AddManga(*f.db, "Last week");
  int64_t fresh = testing::AddManga(*f.db, "Fresh");
  // Followed in an order that matches neither the ids nor the expected result.
  for (int64_t id : {yesterday, never, fresh, lastWeek}) ASSERT_TRUE(repo.Follow(ctx, id, "suwayomi-1", "r"));
  testing::SetColumn(*f.db, "manga_follows", "last_checked_at", "2026-03-09T10:00:00.000Z",
                     "manga_id = " + std::to_string(yesterday));
  testing::SetColumn(*f.db, "manga_follows", "last_checked_at", "2026-03-03T10:00:00.000Z",
                     "manga_id = " + std::to_string(lastWeek));
  testing::SetColumn(*f.db, "manga_follows", "last_checked_at", "2026-03-10T09:59:00.000Z",
                     "manga_id = " + std::to_string(fresh));

  // Fresh was checked at 09:59, after this limit, and isn't due. The never-checked follow is due
  // and comes first, then the oldest check.
  const std::string before = "2026-03-10T09:45:00.000Z";
  auto due = repo.DueForCheck(ctx, before, 8);
  ASSERT_TRUE(due);
  EXPECT_EQ(ids(*due), (std::vector<int64_t>{never, lastWeek, yesterday}));
  EXPECT_EQ((*due)[0].title, "Never");
  // -1 tells a follow without a recorded count from one whose source has 0 chapters.
  EXPECT_EQ((*due)[0].last_seen_count, -1);

  // The limit applies after sorting, so the longest waiting follows are kept.
  due = repo.DueForCheck(ctx, before, 2);
  ASSERT_TRUE(due);
  EXPECT_EQ(ids(*due), (std::vector<int64_t>{never, lastWeek}));

  // A check moves the follow to the back of the line.
  ASSERT_TRUE(repo.RecordError(ctx, never, "timeout"));
  // As text, "9999" sorts after the stored times, so all four follows are due.
  due = repo.DueForCheck(ctx, "9999", 8);
  ASSERT_TRUE(due);
  EXPECT_EQ(ids(*due), (std::vector<int64_t>{lastWeek, yesterday, fresh, never}));
}

TEST_F(FollowRepositoryTest, Counters) {
  int64_t a = testing::AddManga(*f.db, "Alpha");
  int64_t b = testing::AddManga(*f.db, "beta");
  int64_t c = testing::AddManga(*f.db, "Gamma");

  auto totals = repo.PendingTotal(ctx);
  ASSERT_TRUE(totals);
  EXPECT_EQ(totals->follows, 0);
  EXPECT_EQ(totals->chapters, 0);

  for (int64_t id : {a, b, c}) ASSERT_TRUE(repo.Follow(ctx, id, "suwayomi-1", "r" + std::to_string(id)));
  ASSERT_TRUE(repo.RecordCheck(ctx, a, 10, 3, "Chapitre 10"));
  // Pending adds up, 3 + 2 = 5, while the seen count is replaced by 12.
  ASSERT_TRUE(repo.RecordCheck(ctx, a, 12, 2, ""));
  auto got = repo.Get(ctx, a);
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->found);
  EXPECT_EQ(got->follow.pending_count, 5);
  EXPECT_EQ(got->follow.last_seen_count, 12);
  EXPECT_EQ(got->follow.latest_chapter, "Chapitre 10") << "an empty name keeps the stored one";
  EXPECT_FALSE(got->follow.last_checked_at.empty());

  ASSERT_TRUE(repo.RecordError(ctx, a, "source down"));
  got = repo.Get(ctx, a);
  EXPECT_EQ(got->follow.last_error, "source down");
  EXPECT_EQ(got->follow.pending_count, 5) << "errors leave the counters";
  // No new chapters are reported, so pending stays at 5 although the error goes.
  ASSERT_TRUE(repo.RecordCheck(ctx, a, 12, 0, ""));
  EXPECT_EQ(repo.Get(ctx, a)->follow.last_error, "") << "a success clears the error";

  // Following again changes only the source.
  ASSERT_TRUE(repo.Follow(ctx, a, "suwayomi-2", "other"));
  got = repo.Get(ctx, a);
  EXPECT_EQ(got->follow.provider_id, "suwayomi-2");
  EXPECT_EQ(got->follow.remote_manga_id, "other");
  EXPECT_EQ(got->follow.pending_count, 5);
  EXPECT_EQ(got->follow.last_seen_count, 12);

  ASSERT_TRUE(repo.RecordCheck(ctx, c, 4, 1, "Ch 4"));
  totals = repo.PendingTotal(ctx);
  // Alpha has 5 pending and Gamma 1, which gives 6 over two follows; beta has none and isn't
  // counted.
  EXPECT_EQ(totals->follows, 2);
  EXPECT_EQ(totals->chapters, 6);

  // Most pending first, then title in byte order (upper case before lower).
  auto list = repo.List(ctx);
  ASSERT_TRUE(list);
  EXPECT_EQ(ids(*list), (std::vector<int64_t>{a, c, b}));
  ASSERT_TRUE(repo.MarkSeen(ctx, a));
  list = repo.List(ctx);
  // Alpha drops to 0 and falls behind Gamma with 1, then ties with beta, where the title decides.
  EXPECT_EQ(ids(*list), (std::vector<int64_t>{c, a, b}));

  ASSERT_TRUE(repo.MarkAllSeen(ctx));
  totals = repo.PendingTotal(ctx);
  EXPECT_EQ(totals->follows, 0);
  EXPECT_EQ(totals->chapters, 0);

  ASSERT_TRUE(repo.Unfollow(ctx, b));
  // The second call finds nothing to remove and still succeeds.
  ASSERT_TRUE(repo.Unfollow(ctx, b));
  got = repo.Get(ctx, b);
  // A missing follow is a successful read with found set to false, not a NotFound error.
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->found);

  // Follows go with their series.
  ASSERT_TRUE(f.db->Acquire().Run("DELETE FROM mangas WHERE id = ?", c));
  EXPECT_FALSE(repo.Get(ctx, c)->found);
}

}  // namespace
}  // namespace korvel::repository
