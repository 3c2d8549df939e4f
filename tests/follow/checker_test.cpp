/*
 * Runs the follow checker against a fake source and a fresh database, calling RunOnce by hand
 * instead of waiting for a schedule. Each test sets what the source lists, runs a pass and reads
 * the stored follow back. Since a follow just checked is not due again, later() has to move the
 * stored check times back before another pass can see a change. The last test checks the counting
 * rule by itself.
 */
#include "follow/checker.hpp"

#include <gtest/gtest.h>

#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "source/registry.hpp"
#include "source/suwayomi_provider.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/fresh_db.hpp"

namespace korvel::follow {
namespace {

using namespace std::chrono_literals;
using testing::FakeSuwayomi;

// Lists the newest chapter first, so numbered(40) starts with "Chapitre 40", id 1040. The tests
// count on that first entry becoming latest_chapter.
std::vector<FakeSuwayomi::Chapter> numbered(int n) {
  std::vector<FakeSuwayomi::Chapter> out;
  for (int i = n; i >= 1; --i)
    out.push_back({.id = 1000 + i, .name = "Chapitre " + std::to_string(i), .chapter_number = i});
  return out;
}

struct Fixture {
  FakeSuwayomi fake;
  testing::FreshDb db;
  std::shared_ptr<repository::FollowRepository> follows = std::make_shared<repository::FollowRepository>(db.db);
  std::shared_ptr<source::Registry> registry = source::NewRegistry();
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(std::chrono::system_clock::now());
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  // Built from the members above, so it must stay declared after them. The provider is registered
  // later, in the constructor body, through the shared registry.
  Checker checker{follows, registry, std::make_shared<util::Logger>(sink), clock};

  Fixture() {
    fake.AddSource({"7", "Source", "fr", "SAFE"});
    auto client = std::make_shared<source::SuwayomiClient>(fake.BaseURL(), std::make_shared<httpclient::Client>());
    registry->Register(
        std::make_shared<source::SuwayomiSourceProvider>(client, source::SuwayomiSource{"7", "Source", "fr"}));
  }
  // Upsert fills in m.ID, which the follow needs. The remote id is stored as text.
  int64_t addSeries(const std::string& title, int64_t remote) {
    repository::MangaRepository mangas(db.db);
    repository::Manga m;
    m.Slug = title;
    m.Title = title;
    auto r = mangas.Upsert(util::Context(), m);
    EXPECT_TRUE(r) << r.error().message;
    EXPECT_TRUE(follows->Follow(util::Context(), m.ID, "suwayomi-7", std::to_string(remote)));
    return m.ID;
  }
  // The result is used unchecked, so the id must belong to a followed series.
  repository::MangaFollow get(int64_t id) { return follows->Get(util::Context(), id)->follow; }
  // Six hours and a bit later: every follow is due again. Check times are
  // stamped by the database's clock, so the stored ones move back instead.
  void later() {
    testing::OtherConnection c(db.path);
    c.Exec(
        "UPDATE manga_follows SET last_checked_at = strftime('%Y-%m-%dT%H:%M:%fZ', last_checked_at, '-361 minutes') "
        "WHERE last_checked_at IS NOT NULL AND last_checked_at <> ''");
  }
};

TEST(FollowChecker, BaselineNewChaptersAndFewerChapters) {
  Fixture f;
  int64_t id = f.addSeries("Série", 12);
  struct Step {
    int listed;
    int64_t baseline, pending;
  };
  // The first check only sets the baseline. Going from 40 to 43 adds 3; the drop to 38 lowers the
  // baseline but keeps the 3 pending; going from 38 to 40 adds 2, which makes 5.
  const Step steps[] = {{40, 40, 0}, {43, 43, 3}, {38, 38, 3}, {40, 40, 5}};
  for (const auto& s : steps) {
    SCOPED_TRACE(s.listed);
    f.fake.SetChapters(12, numbered(s.listed));
    f.checker.RunOnce(util::Context());
    auto follow = f.get(id);
    EXPECT_EQ(follow.last_seen_count, s.baseline);
    EXPECT_EQ(follow.pending_count, s.pending);
    EXPECT_EQ(follow.latest_chapter, "Chapitre " + std::to_string(s.listed));
    // Checked just now: not due again.
    f.fake.SetChapters(12, numbered(99));
    f.checker.RunOnce(util::Context());
    EXPECT_EQ(f.get(id).last_seen_count, s.baseline);
    f.later();
  }
  EXPECT_TRUE(f.sink->Contains("follow_new_chapters manga=Série count=3"));
  EXPECT_TRUE(f.sink->Contains("follow_new_chapters manga=Série count=2"));
}

TEST(FollowChecker, SourceMissingOrFailing) {
  Fixture f;
  int64_t id = f.addSeries("Orpheline", 12);
  // This follow replaces the one made by addSeries, and no provider is registered under the new
  // id.
  ASSERT_TRUE(f.follows->Follow(util::Context(), id, "suwayomi-404", "12"));
  f.checker.RunOnce(util::Context());
  EXPECT_EQ(f.get(id).last_error, "source non installée");
  EXPECT_FALSE(f.get(id).last_checked_at.empty());  // not retried for six hours

  int64_t other = f.addSeries("Capricieuse", 13);
  f.fake.SetBehaviour("ChaptersByMangaID", {.errors = {"boom"}});
  f.checker.RunOnce(util::Context());
  EXPECT_EQ(f.get(other).last_error, "la source n'a pas répondu");
  // The baseline stays at -1 after a failure. Were it 0, the next good check would report all 5
  // chapters as new.
  EXPECT_EQ(f.get(other).last_seen_count, -1);

  f.fake.ClearBehaviours();
  f.fake.SetChapters(13, numbered(5));
  f.later();
  f.checker.RunOnce(util::Context());
  EXPECT_EQ(f.get(other).last_error, "");
  EXPECT_EQ(f.get(other).last_seen_count, 5);
}

TEST(FollowChecker, EightFollowsPerPass) {
  Fixture f;
  std::vector<int64_t> ids;
  for (int i = 0; i < 20; ++i) {
    f.fake.SetChapters(100 + i, numbered(3));
    ids.push_back(f.addSeries("Série " + std::to_string(i), 100 + i));
  }
  auto checked = [&] {
    int n = 0;
    // An unchecked follow has a count of -1, so zero or more means it was checked.
    for (auto id : ids) n += f.get(id).last_seen_count >= 0;
    return n;
  };
  // Twenty follows take passes of 8, 8 and 4. The fourth finds none due, which is why the source
  // is asked 20 times in total.
  for (int want : {8, 16, 20, 20}) {
    f.checker.RunOnce(util::Context());
    EXPECT_EQ(checked(), want);
  }
  EXPECT_EQ(f.fake.CallCount("ChaptersByMangaID"), 20u);
}

TEST(FollowChecker, NewChaptersRule) {
  // A baseline of -1 means not known yet and gives 0, while 0 is a real count, so 4 chapters are
  // then 4 new ones. A shorter list gives 0, not a negative number.
  const std::tuple<int64_t, int64_t, int64_t> cases[] = {{-1, 40, 0}, {40, 43, 3}, {43, 38, 0}, {10, 10, 0}, {0, 4, 4}};
  for (auto [last, seen, want] : cases) EXPECT_EQ(NewChapters(last, seen), want) << last << " " << seen;
}

}  // namespace
}  // namespace korvel::follow
