/*
 * Tests which chapters are queued ahead when a reader opens one. The fixture sets a local library
 * and a job table against a stub source that lists 15 numbered chapters and one without a number.
 * QueueNext passes its choices to a callback that records them and stores them as jobs, so a later
 * call sees them as already queued. The tests cover the normal walk through the list, the cases
 * that must queue nothing, and several readers at once.
 */
#include "api/handlers/readahead_handler.hpp"

#include <gtest/gtest.h>

#include "repository/chapter_repository.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/settings_repository.hpp"
#include "source/registry.hpp"
#include "support/fresh_db.hpp"
#include "support/stub_provider.hpp"

namespace korvel::handlers {
namespace {

struct Fixture {
  testing::FreshDb db;
  util::Context ctx;
  std::shared_ptr<repository::SettingsRepository> settings = std::make_shared<repository::SettingsRepository>(db.db);
  std::shared_ptr<repository::FollowRepository> follows = std::make_shared<repository::FollowRepository>(db.db);
  std::shared_ptr<repository::ChapterRepository> chapters = std::make_shared<repository::ChapterRepository>(db.db);
  std::shared_ptr<repository::MangaRepository> mangas = std::make_shared<repository::MangaRepository>(db.db);
  std::shared_ptr<repository::DownloadJobRepository> jobs = std::make_shared<repository::DownloadJobRepository>(db.db);
  std::shared_ptr<source::Registry> registry = source::NewRegistry();
  std::shared_ptr<testing::StubProvider> src = std::make_shared<testing::StubProvider>("src", "Source");
  // Holds only what the handler queued through the callback, in order. It has no lock, so the test
  // with several threads depends on the handler not running the callback twice at the same time.
  std::vector<repository::DownloadJob> queued;
  // The handler uses the members above and must stay declared after them. Its callback keeps this,
  // so the fixture must not be moved. Storing the job matters as much as recording it: without the
  // Create, a second call would pick 13 and 14 again.
  ReadaheadHandler handler{settings,
                           follows,
                           chapters,
                           mangas,
                           jobs,
                           registry,
                           [this](const util::Context& c, repository::DownloadJob& j) -> Result<void> {
                             queued.push_back(j);
                             return jobs->Create(c, j);
                           },
                           nullptr};
  int64_t series = 0;
  std::map<std::string, int64_t> libraryChapters;  // by key

  Fixture() {
    registry->Register(src);
    // Remote ids follow the numbers, so chapter 13 is "r13".
    for (int i = 1; i <= 15; ++i)
      src->chapters.push_back(
          {.remote_id = "r" + std::to_string(i), .name = "Chapitre " + std::to_string(i), .chapter_number = i});
    src->chapters.push_back({.remote_id = "extra", .name = "Extra"});  // no number
    repository::Manga m;
    m.Slug = m.Title = "Saga";
    EXPECT_TRUE(mangas->Upsert(ctx, m));
    series = m.ID;
    // Two numbered chapters and one known only by its title. Their database ids are kept by key,
    // since QueueNext takes the id of the opened chapter.
    for (std::string key : {"10", "11", "Spécial"}) {
      repository::Chapter c;
      c.MangaID = series;
      c.ChapterKey = key;
      if (key != "Spécial") c.ChapterNumber = std::stod(key);
      c.Title = key == "Spécial" ? "Spécial" : "";
      c.DirectoryPath = "Saga/" + key;
      auto stored = chapters->Upsert(ctx, c);
      EXPECT_TRUE(stored) << stored.error().message;
      libraryChapters[key] = stored->ID;
    }
    EXPECT_TRUE(follows->Follow(ctx, series, "src", "saga"));
    // Chapter 12 goes straight into the job table and not through the callback, so it counts as
    // queued while the queued list stays empty.
    repository::DownloadJob twelve;
    twelve.provider_id = "src";
    twelve.remote_manga_id = "saga";
    twelve.remote_chapter_id = "r12";
    twelve.manga_title = "Saga";
    EXPECT_TRUE(jobs->Create(ctx, twelve));  // queued
  }
  std::vector<std::string> queuedIDs() const {
    std::vector<std::string> out;
    for (const auto& j : queued) out.push_back(j.remote_chapter_id);
    return out;
  }
};

// From chapter 10 the walk passes 11 and 12, takes 13 and 14 and stops at two. The next call finds
// only 15, and the one after that finds nothing, because "Extra" has no number.
TEST(Readahead, QueuesTheNextTwoMissingChapters) {
  Fixture f;
  // Off by default.
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series, f.libraryChapters["10"]), 0);
  EXPECT_TRUE(f.queued.empty());

  ASSERT_TRUE(f.settings->SetBool(f.ctx, repository::settings::kReadaheadEnabled, true));
  // 11 is in the library, 12 queued: 13 and 14.
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series, f.libraryChapters["10"]), 2);
  EXPECT_EQ(f.queuedIDs(), (std::vector<std::string>{"r13", "r14"}));
  // The job's names are filled in by the handler: the series title comes from the library and the
  // chapter name from the source's list.
  EXPECT_EQ(f.queued[0].manga_title, "Saga");
  EXPECT_EQ(f.queued[0].chapter_name, "Chapitre 13");
  // Opened again: 13 and 14 are queued now, so 15, and the unnumbered one never.
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series, f.libraryChapters["10"]), 1);
  EXPECT_EQ(f.queuedIDs().back(), "r15");
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series, f.libraryChapters["10"]), 0);
}

TEST(Readahead, NothingWithoutAPlaceInTheSourcesList) {
  Fixture f;
  // Readahead is switched on first; otherwise every call here would return 0 for that reason
  // alone.
  ASSERT_TRUE(f.settings->SetBool(f.ctx, repository::settings::kReadaheadEnabled, true));
  // No number, and a title no remote chapter has.
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series, f.libraryChapters["Spécial"]), 0);
  // A chapter of another series, an unknown chapter, a series not followed.
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series + 1, f.libraryChapters["10"]), 0);
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series, 999999), 0);
  // The unfollow comes last, because the cases before it need the follow in place to test their
  // own reason for returning 0.
  ASSERT_TRUE(f.follows->Unfollow(f.ctx, f.series));
  EXPECT_EQ(f.handler.QueueNext(f.ctx, f.series, f.libraryChapters["10"]), 0);
  EXPECT_TRUE(f.queued.empty());
}

TEST(Readahead, TwoOpeningsAtOnceQueueEachChapterOnce) {
  Fixture f;
  ASSERT_TRUE(f.settings->SetBool(f.ctx, repository::settings::kReadaheadEnabled, true));
  std::vector<std::thread> readers;
  std::atomic<int> total{0};
  // Four readers open the same chapter while only 13, 14 and 15 are left to queue, so the calls
  // must add up to 3, for example 2 + 1 + 0 + 0.
  for (int i = 0; i < 4; ++i)
    readers.emplace_back([&] { total += f.handler.QueueNext(f.ctx, f.series, f.libraryChapters["10"]); });
  // All threads must have ended before the total and the queued list are read.
  for (auto& t : readers) t.join();
  EXPECT_EQ(total.load(), 3);  // 13, 14, then 15: never one twice
  auto ids = f.queuedIDs();
  // Sorted so that the check is about which chapters were queued, each of them once, and not about
  // their order.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::string>{"r13", "r14", "r15"}));
}

}  // namespace
}  // namespace korvel::handlers
