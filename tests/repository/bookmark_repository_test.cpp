/*
 * Checks that a series holds one bookmark: adding another moves the existing row to the new
 * chapter and page and keeps its id.
 */
#include "repository/bookmark_repository.hpp"

#include <gtest/gtest.h>

#include "repository/reading_fixture.hpp"

namespace korvel::repository {
namespace {

TEST(BookmarkRepositoryTest, OneBookmarkPerSeries) {
  testing::FreshDb f;
  BookmarkRepository repo(f.db);
  util::Context ctx;
  int64_t manga = testing::AddManga(*f.db, "Berserk");
  int64_t ch1 = testing::AddChapter(*f.db, manga, "1", 1);
  int64_t ch2 = testing::AddChapter(*f.db, manga, "2", 2);

  // The leading 0 stands for an id not yet given; the result carries the stored one.
  auto first = repo.Add(ctx, {0, manga, ch1, 4, 20, "", ""});
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_GT(first->id, 0);
  EXPECT_EQ(first->real_page, 4);
  EXPECT_FALSE(first->created_at.empty());
  EXPECT_EQ(first->chapter_key, "");

  // The last argument is the row condition, and 1 holds for every row.
  testing::SetColumn(*f.db, "bookmarks", "created_at", "2020-01-01T00:00:00.000Z", "1");
  auto moved = repo.Add(ctx, {0, manga, ch2, 7, 31, "", ""});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->id, first->id);
  EXPECT_EQ(moved->chapter_id, ch2);
  EXPECT_EQ(moved->real_total, 31);
  EXPECT_NE(moved->created_at, "2020-01-01T00:00:00.000Z") << "moving a bookmark dates it again";

  auto list = repo.ListByManga(ctx, manga);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 1u);
  // Add returned this key empty; the listing fills it from the chapter, here ch2 with key "2".
  EXPECT_EQ((*list)[0].chapter_key, "2");
  EXPECT_EQ((*list)[0].real_page, 7);

  EXPECT_TRUE(repo.ListByManga(ctx, 999)->empty());
  // Deleting takes the bookmark's id, while listing takes the series id.
  EXPECT_TRUE(repo.Delete(ctx, 999)) << "unknown ids are no error";
  ASSERT_TRUE(repo.Delete(ctx, moved->id));
  EXPECT_TRUE(repo.ListByManga(ctx, manga)->empty());

  // The chapter must exist.
  EXPECT_FALSE(repo.Add(ctx, {0, manga, 4242, 1, 1, "", ""}));
}

}  // namespace
}  // namespace korvel::repository
