/*
 * Takes download jobs through their statuses on a fresh database: queued, running, then completed,
 * failed or cancelled, and back to queued. The fixture brings a job to a starting status through
 * the repository's own operations; a test then applies one more and reads the row again. Moves
 * tried from a status they don't accept must leave the row as it was, without an error. The
 * listing, lookup and clean-up tests build a mix of jobs and check which ones are picked, and two
 * threads race to start one job.
 */
#include "repository/download_job_repository.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "repository/reading_fixture.hpp"

namespace korvel::repository {
namespace {

// The repository takes f.db, so the database has to stay declared above it.
class DownloadJobRepositoryTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  DownloadJobRepository repo{f.db};
  util::Context ctx;

  DownloadJob create(const std::string& title = "Mock Manga", const std::string& chapter = "c1",
                     const std::string& provider = "mock", const std::string& remote = "m1") {
    // Create writes the stored row back into j, so the returned job carries its id, status and
    // times. Calling this twice with the same arguments gives two separate jobs.
    DownloadJob j;
    j.provider_id = provider;
    j.remote_manga_id = remote;
    j.remote_chapter_id = chapter;
    j.manga_title = title;
    j.chapter_name = "Chapter " + chapter;
    j.source_language = "fr";
    j.source_name = "Mock Source";
    auto r = repo.Create(ctx, j);
    EXPECT_TRUE(r) << r.error().message;
    return j;
  }
  // Puts a job into a status through the operations that lead there.
  DownloadJob in(const std::string& status) {
    // A new job is already queued, so that status needs no further step.
    DownloadJob j = create();
    bool ok = true;
    if (status == "cancelled") ok = bool(repo.Cancel(ctx, j.id));
    // Completed and failed pass through running first, so such a job has one attempt and a start
    // time.
    if (status == "running" || status == "completed" || status == "failed") ok = *repo.MarkRunning(ctx, j.id);
    // If the start was refused, the second step is skipped and the check below reports the status
    // that couldn't be reached.
    if (status == "completed") ok = ok && repo.MarkCompleted(ctx, j.id);
    if (status == "failed") ok = ok && repo.MarkFailed(ctx, j.id, "boom");
    EXPECT_TRUE(ok) << status;
    // j still holds the values from creation, so the row is read again to give the caller the
    // current status, attempts and times.
    return *repo.GetByID(ctx, j.id);
  }
};

TEST_F(DownloadJobRepositoryTest, CreateFillsTheStoredRow) {
  DownloadJob j = create();
  EXPECT_GT(j.id, 0);
  EXPECT_EQ(j.status, "queued");
  EXPECT_EQ(j.attempts, 0);
  // Zero means that no series is linked to the job yet.
  EXPECT_EQ(j.manga_id, 0);
  EXPECT_EQ(j.source_language, "fr");
  EXPECT_FALSE(j.created_at.empty());
  EXPECT_EQ(j.started_at, "");
  auto missing = repo.GetByID(ctx, 999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message.rfind("scan download job: ", 0), 0u);
}

TEST_F(DownloadJobRepositoryTest, StatusTransitions) {
  // The values index the names array below, so both must keep the same order.
  enum Op { Running, Completed, Failed, Retry, Cancel, Orphans };
  struct Case {
    const char* from;
    Op op;
    const char* to;
    // Rows that leave it out get true. It is read for MarkRunning cases alone.
    bool started = true;  // MarkRunning's answer, where it applies
  };
  const Case cases[] = {
      {"queued", Running, "running", true},
      {"running", Running, "running", false},
      {"completed", Running, "completed", false},
      {"failed", Running, "failed", false},
      {"cancelled", Running, "cancelled", false},
      {"running", Completed, "completed"},
      {"running", Failed, "failed"},
      {"queued", Cancel, "cancelled"},
      {"running", Cancel, "running"},
      {"completed", Cancel, "completed"},
      {"failed", Cancel, "failed"},
      {"failed", Retry, "queued"},
      {"completed", Retry, "queued"},
      {"running", Orphans, "queued"},
      {"failed", Orphans, "failed"},
      {"queued", Orphans, "queued"},
  };
  const char* names[] = {"MarkRunning",     "MarkCompleted", "MarkFailed",
                         "RequeueForRetry", "Cancel",        "RequeueOrphanedRunning"};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.from) + " " + names[c.op]);
    // Every case adds its own job and earlier ones stay in the table. RequeueOrphanedRunning
    // therefore also moves running jobs left by earlier cases, which does no harm as only this id
    // is read back.
    DownloadJob before = in(c.from);
    ASSERT_EQ(before.status, c.from);
    switch (c.op) {
      case Running: {
        auto started = repo.MarkRunning(ctx, before.id);
        // A refused start is a successful call with the answer false, so the call and its answer
        // are checked separately.
        ASSERT_TRUE(started);
        EXPECT_EQ(*started, c.started);
        break;
      }
      case Completed:
        ASSERT_TRUE(repo.MarkCompleted(ctx, before.id));
        break;
      case Failed:
        ASSERT_TRUE(repo.MarkFailed(ctx, before.id, "page 3: 404"));
        break;
      case Retry:
        ASSERT_TRUE(repo.RequeueForRetry(ctx, before.id));
        break;
      case Cancel:
        ASSERT_TRUE(repo.Cancel(ctx, before.id));
        break;
      case Orphans:
        ASSERT_TRUE(repo.RequeueOrphanedRunning(ctx));
        break;
    }
    DownloadJob after = *repo.GetByID(ctx, before.id);
    EXPECT_EQ(after.status, c.to);
    // For queued to running this is true. For Cancel on a running job both statuses are "running",
    // so it is false and the row must be untouched.
    bool changed = std::string(c.from) != c.to || (c.op == Running && c.started);
    // The right status alone wouldn't reveal a write that left the status alone but reset the
    // attempts, the finish time or the error.
    if (!changed) {
      EXPECT_EQ(after.attempts, before.attempts);
      EXPECT_EQ(after.finished_at, before.finished_at);
      EXPECT_EQ(after.error_message, before.error_message);
    }
    if (c.op == Running && c.started) {
      EXPECT_EQ(after.attempts, before.attempts + 1);
      EXPECT_FALSE(after.started_at.empty());
    }
    // Cancel counts only where it took effect: a running job that refuses it has no finish time to
    // expect.
    if (c.op == Completed || c.op == Failed || (c.op == Cancel && changed)) {
      EXPECT_FALSE(after.finished_at.empty());
    }
    if (c.op == Failed) {
      EXPECT_EQ(after.error_message, "page 3: 404");
    }
    if (c.op == Completed) {
      EXPECT_EQ(after.error_message, "");
    }
    // A failed job with one attempt is queued again still showing 1, so its next start makes it 2.
    // The error and finish time belong to the ended run and are cleared.
    if (c.op == Retry) {
      EXPECT_EQ(after.error_message, "");
      EXPECT_EQ(after.finished_at, "");
      EXPECT_EQ(after.attempts, before.attempts) << "a retry keeps the attempt count";
      EXPECT_EQ(after.started_at, before.started_at);
    }
  }
}

TEST_F(DownloadJobRepositoryTest, OrphansAreCountedAndClearFinishedDeletesHistory) {
  in("running");
  in("running");
  in("queued");
  // The two running jobs move and are counted; the job already queued is not. Three jobs are
  // queued afterwards.
  auto n = repo.RequeueOrphanedRunning(ctx);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);

  in("completed");
  in("failed");
  in("cancelled");
  // Completed, failed and cancelled jobs are deleted, three in all, which leaves the three queued
  // ones.
  auto cleared = repo.ClearFinished(ctx);
  ASSERT_TRUE(cleared);
  EXPECT_EQ(*cleared, 3);
  EXPECT_EQ(repo.List(ctx)->size(), 3u);
}

// A job id queued twice (a retry while the first copy still waits) reaches
// two workers at once: only one of them may start it.
TEST_F(DownloadJobRepositoryTest, MarkRunningTwiceAtOnceStartsOnce) {
  // One round may miss the overlap, so the race is run twenty times, each with a new job.
  for (int round = 0; round < 20; ++round) {
    DownloadJob j = create();
    std::atomic<int> ready{0};
    std::atomic<int> started{0};
    auto worker = [&] {
      // Each thread reports in and waits for the other, so that both reach MarkRunning at nearly
      // the same moment.
      ready.fetch_add(1);
      while (ready.load() < 2) std::this_thread::yield();
      auto r = repo.MarkRunning(ctx, j.id);
      if (r && *r) started.fetch_add(1);
    };
    // The threads share the counters and the lambda by reference, so they are joined before the
    // round ends.
    std::thread a(worker), b(worker);
    a.join();
    b.join();
    EXPECT_EQ(started.load(), 1);
    // The losing call must not count an attempt either; two unconditional writes would leave 2
    // here.
    EXPECT_EQ(repo.GetByID(ctx, j.id)->attempts, 1);
  }
}

TEST_F(DownloadJobRepositoryTest, ProgressNeverGoesBack) {
  DownloadJob j = in("running");
  ASSERT_TRUE(repo.UpdateProgress(ctx, j.id, 5, 10));
  // The lower value is accepted without an error, but the stored 5 stays.
  ASSERT_TRUE(repo.UpdateProgress(ctx, j.id, 3, 10));
  auto got = *repo.GetByID(ctx, j.id);
  EXPECT_EQ(got.progress_current, 5);
  EXPECT_EQ(got.progress_total, 10);
  // Unlike an update, a reset may lower the progress: it goes to 0 and takes the new total.
  ASSERT_TRUE(repo.ResetProgress(ctx, j.id, 12));
  got = *repo.GetByID(ctx, j.id);
  EXPECT_EQ(got.progress_current, 0);
  EXPECT_EQ(got.progress_total, 12);
  // This test adds no series 77 and the call still succeeds, so the caller must pass an id that
  // means something.
  ASSERT_TRUE(repo.SetMangaID(ctx, j.id, 77));
  EXPECT_EQ(repo.GetByID(ctx, j.id)->manga_id, 77);
}

TEST_F(DownloadJobRepositoryTest, ListingsAndLookups) {
  DownloadJob a = create("Alpha", "a1", "suwayomi-1", "r1");
  DownloadJob b = create("Alpha", "a2", "suwayomi-1", "r1");
  DownloadJob c = create("Beta", "b1", "suwayomi-2", "r2");
  DownloadJob d = create("Alpha", "a3", "suwayomi-1", "r1");
  // c is created third but dated before the others, so an order by id would fail the checks below.
  // The others keep the current time, so the clock has to be past this date.
  testing::SetColumn(*f.db, "download_jobs", "created_at", "2026-01-01T00:00:00.000Z", "id = " + std::to_string(c.id));
  for (auto* j : {&a, &b, &c}) {
    // MarkRunning has to come first, since the job must be running before it is completed.
    ASSERT_TRUE(*repo.MarkRunning(ctx, j->id));
    ASSERT_TRUE(repo.MarkCompleted(ctx, j->id));
  }
  // Gives the jobs of one group different source names: a has "Zeta" and b keeps "Mock Source".
  testing::SetColumn(*f.db, "download_jobs", "source_name", "Zeta", "id = " + std::to_string(a.id));
  ASSERT_TRUE(*repo.MarkRunning(ctx, d.id));
  ASSERT_TRUE(repo.MarkFailed(ctx, d.id, "x"));

  auto all = repo.List(ctx);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  EXPECT_EQ(all->back().id, c.id) << "oldest created last";

  auto completed = repo.ListByStatus(ctx, "completed");
  ASSERT_TRUE(completed);
  ASSERT_EQ(completed->size(), 3u);
  EXPECT_EQ(completed->front().id, c.id) << "oldest created first";

  auto refs = repo.ListCompletedSourceRefs(ctx);
  ASSERT_TRUE(refs);
  // a and b share provider and remote series and fold into one entry; c makes the second. The
  // failed d adds nothing.
  ASSERT_EQ(refs->size(), 2u);
  // c has the oldest creation date yet its group leads, so created_at doesn't decide here. c was
  // both added and completed after a and b.
  EXPECT_EQ((*refs)[0].remote_manga_id, "r2") << "the group with the most recent job first";
  EXPECT_EQ((*refs)[1].provider_id, "suwayomi-1");
  EXPECT_EQ((*refs)[1].manga_title, "Alpha");
  EXPECT_EQ((*refs)[1].source_name, "Zeta") << "greatest source name of the group";

  create("Alpha", "a4", "suwayomi-1", "r1");  // queued
  // Completed a1 and a2 and queued a4 count. b1 belongs to another provider and series.
  auto ids = repo.ActiveOrCompletedChapterIDs(ctx, "suwayomi-1", "r1");
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::set<std::string>{"a1", "a2", "a4"})) << "the failed a3 can be queued again";
}

TEST_F(DownloadJobRepositoryTest, ClearForManga) {
  // This job can be matched by its title alone, and the next one by its series id alone.
  DownloadJob byTitle = create("Berserk", "1");  // manga_id still 0
  DownloadJob byID = create("Old name", "2");
  ASSERT_TRUE(repo.SetMangaID(ctx, byID.id, 5));
  DownloadJob done = in("completed");
  ASSERT_TRUE(repo.SetMangaID(ctx, done.id, 5));
  // It has the series id as well, so its status is what must keep it.
  DownloadJob running = in("running");
  ASSERT_TRUE(repo.SetMangaID(ctx, running.id, 5));
  DownloadJob other = create("Akira", "1");

  ASSERT_TRUE(repo.ClearForManga(ctx, 5, "Berserk"));
  auto left = repo.List(ctx);
  ASSERT_TRUE(left);
  std::set<int64_t> ids;
  for (const auto& j : *left) ids.insert(j.id);
  // byTitle, byID and done are gone; the running job and the one of another series remain.
  EXPECT_EQ(ids, (std::set<int64_t>{running.id, other.id}));
  EXPECT_EQ(repo.GetByID(ctx, running.id)->status, "running");
}

}  // namespace
}  // namespace korvel::repository

namespace korvel::repository {
namespace {

// The conditional moves the download manager relies on.
TEST_F(DownloadJobRepositoryTest, RequeueFinishedOnlyFromFailedOrCancelled) {
  struct Case {
    std::string from;
    bool moved;
  };
  // A completed job stays where it is, whereas RequeueForRetry in the transition table above does
  // move it.
  const Case cases[] = {
      {"failed", true}, {"cancelled", true}, {"queued", false}, {"running", false}, {"completed", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    DownloadJob j = in(c.from);
    auto moved = repo.RequeueFinished(ctx, j.id);
    ASSERT_TRUE(moved) << moved.error().message;
    EXPECT_EQ(*moved, c.moved);
    auto after = *repo.GetByID(ctx, j.id);
    EXPECT_EQ(after.status, c.moved ? "queued" : c.from);
    if (c.moved) {
      EXPECT_EQ(after.error_message, "");
      EXPECT_EQ(after.finished_at, "");
      EXPECT_EQ(after.attempts, j.attempts);
    }
  }
  // An unknown id answers false, like a job in the wrong status.
  EXPECT_FALSE(*repo.RequeueFinished(ctx, 999));
}

TEST_F(DownloadJobRepositoryTest, ReturnToQueueOnlyFromRunning) {
  // A std::string, so that the == below compares text and not pointers.
  for (const std::string from : {"running", "queued", "completed", "failed", "cancelled"}) {
    SCOPED_TRACE(from);
    DownloadJob j = in(from);
    // Set before the move so that a reset to 0 would be seen. It works in all five statuses.
    ASSERT_TRUE(repo.UpdateProgress(ctx, j.id, 4, 9));
    EXPECT_EQ(*repo.ReturnToQueue(ctx, j.id), from == "running");
    auto after = *repo.GetByID(ctx, j.id);
    EXPECT_EQ(after.status, from == "running" ? "queued" : from);
    EXPECT_EQ(after.progress_current, 4);  // kept
    // Going back to the queue doesn't take the attempt back: a job started once still shows 1.
    EXPECT_EQ(after.attempts, j.attempts);
  }
}

TEST_F(DownloadJobRepositoryTest, FindActiveSeesQueuedAndRunningOfThatChapterOnly) {
  // The result holds an optional: finding no job is a success with an empty value, not an error.
  EXPECT_FALSE(repo.FindActive(ctx, "mock", "m1", "c1")->has_value());
  DownloadJob done = create("T", "c1");
  ASSERT_TRUE(*repo.MarkRunning(ctx, done.id));
  ASSERT_TRUE(repo.MarkCompleted(ctx, done.id));
  EXPECT_FALSE(repo.FindActive(ctx, "mock", "m1", "c1")->has_value());
  // A finished job doesn't stop a new one for the same chapter, and the lookup must return this
  // one, not done.
  DownloadJob waiting = create("T", "c1");
  create("T", "c2");                 // another chapter
  create("T", "c1", "other", "m1");  // another provider
  create("T", "c1", "mock", "m2");   // another series
  auto found = repo.FindActive(ctx, "mock", "m1", "c1");
  ASSERT_TRUE(found && found->has_value());
  EXPECT_EQ((*found)->id, waiting.id);
  // Starting the job must not hide it from the lookup.
  ASSERT_TRUE(*repo.MarkRunning(ctx, waiting.id));
  EXPECT_EQ((*repo.FindActive(ctx, "mock", "m1", "c1"))->status, "running");
}

TEST_F(DownloadJobRepositoryTest, FirstCompletedProviderOfATitle) {
  EXPECT_FALSE(repo.FirstCompletedProvider(ctx, "T")->has_value());
  // A failed ASSERT leaves this lambda only, and the test goes on with its checks.
  auto complete = [&](const std::string& provider, const std::string& title) {
    DownloadJob j = create(title, "c", provider);
    ASSERT_TRUE(*repo.MarkRunning(ctx, j.id));
    ASSERT_TRUE(repo.MarkCompleted(ctx, j.id));
  };
  create("T", "c0", "first-queued");  // queued first, never completed: not counted
  complete("b", "T");
  complete("a", "T");
  complete("a", "T");
  complete("c", "Other");
  // b completed first. Neither the alphabet nor the number of completed jobs decides, or "a" would
  // win.
  EXPECT_EQ(repo.FirstCompletedProvider(ctx, "T")->value_or(""), "b");
  EXPECT_EQ(repo.FirstCompletedProvider(ctx, "Other")->value_or(""), "c");
  EXPECT_FALSE(repo.FirstCompletedProvider(ctx, "t")->has_value());  // exact title only
}

}  // namespace
}  // namespace korvel::repository
