/*
 * Drives the download manager end to end against a DownloadWorld, which bundles a scripted source
 * server, a library folder on disk, the repositories, an event counter and a log sink. A typical
 * test shapes the world first, calls Start, enqueues a job, and blocks in WaitFor until the job's
 * stored row reaches the expected status. It then checks the row, the library and staging folders,
 * and the log lines against each other. Settings such as the free-space minimum and the manager
 * options are put in place before Start. Several tests leave the manager unstarted on purpose, so
 * that rows can be arranged while nothing consumes them.
 */
#include "downloader/manager.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "repository/chapter_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/reader_settings_repository.hpp"
#include "support/temp_dir.hpp"
#include "world.hpp"

namespace korvel::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using repository::DownloadJob;
using testing::DownloadWorld;

// The error_code overload turns a missing folder into an end iterator instead of an exception, so
// an absent directory and an empty one both give an empty set. Checks that .kr-tmp is empty
// therefore also pass when the folder does not exist.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// A missing title records a non-fatal failure and returns a default Manga, so the calling test
// runs on and may report further mismatches caused by that empty value.
repository::Manga seriesByTitle(DownloadWorld& w, const std::string& title) {
  auto all = w.mangas->List({}, "");
  EXPECT_TRUE(all);
  for (const auto& m : *all)
    if (m.Title == title) return m;
  ADD_FAILURE() << "no series " << title;
  return {};
}

TEST(DownloadManager, DownloadsScansAndAttachesTheSeries) {
  DownloadWorld w;
  w.Start();
  auto job = w.Enqueue(w.Job("1", "10", "101"));
  EXPECT_EQ(job.status, "queued");
  // The id has to come back from the enqueue itself, because WaitFor and Get look the job up by
  // it.
  EXPECT_GT(job.id, 0);
  auto done = w.WaitFor(job.id, "completed");
  EXPECT_EQ(done.progress_current, 3);
  EXPECT_EQ(done.progress_total, 3);
  EXPECT_EQ(done.attempts, 1);
  EXPECT_EQ(done.error_message, "");

  // The three extensions differ, so the name is settled page by page: a number padded to four
  // digits, starting at 0001, plus that page's own type.
  EXPECT_EQ(names(fs::path(w.library) / "Kagurabachi" / "Chapitre 1"),
            (std::set<std::string>{"0001.jpg", "0002.png", "0003.webp"}));
  EXPECT_TRUE(names(fs::path(w.library) / ".kr-tmp").empty());

  // Indexed by the targeted scan, then attached to the job.
  auto series = seriesByTitle(w, "Kagurabachi");
  EXPECT_EQ(done.manga_id, series.ID);
  auto chapters = w.chapters->ListByManga({}, series.ID);
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 1u);
  // Metadata from the source, the source itself, a follow, and the reading
  // direction of a Japanese source.
  EXPECT_EQ(series.Author, "Takeru Hokazono");
  EXPECT_EQ(series.Description, "Un sabre, une vengeance.");
  EXPECT_EQ(series.Status, "ongoing");
  auto sources = w.mangas->MangaSources({});
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->count(series.ID), 1u);
  EXPECT_EQ(sources->at(series.ID).ProviderID, "suwayomi-1");
  EXPECT_EQ(sources->at(series.ID).RemoteID, "10");
  EXPECT_EQ(sources->at(series.ID).Name, "Source A");
  EXPECT_EQ(sources->at(series.ID).Language, "ja");
  auto follow = w.follows->Get({}, series.ID);
  ASSERT_TRUE(follow);
  ASSERT_TRUE(follow->found);
  EXPECT_EQ(follow->follow.provider_id, "suwayomi-1");
  EXPECT_EQ(follow->follow.remote_manga_id, "10");
  auto reading = w.readerSettings->Get({}, series.ID);
  ASSERT_TRUE(reading);
  EXPECT_EQ(reading->reading_mode, "rtl");
  // Queued, running, page total, three pages, completed.
  EXPECT_GE(w.events.load(), 7);
}

// Three outcomes are pinned: Japanese reads right to left, Korean scrolls vertically, and both
// French and Chinese read left to right.
TEST(DownloadManager, ReadingModeFromTheSourceLanguage) {
  EXPECT_EQ(ReadingModeForLanguage("ja"), "rtl");
  EXPECT_EQ(ReadingModeForLanguage("ko"), "vertical");
  EXPECT_EQ(ReadingModeForLanguage("fr"), "ltr");
  EXPECT_EQ(ReadingModeForLanguage("zh"), "ltr");
}

TEST(DownloadManager, FailuresAreStoredWithTheirText) {
  struct Case {
    std::string name;
    // A function rather than a ready job, because some cases must script the fake server of the
    // very world the job will run in before they build it.
    std::function<DownloadJob(DownloadWorld&)> job;
    std::string error;
  };
  const Case cases[] = {
      {"provider no longer registered",
       [](DownloadWorld& w) {
         auto j = w.Job("1", "10", "101");
         j.provider_id = "suwayomi-9";
         return j;
       },
       "source indisponible"},
      {"page answering 404",
       [](DownloadWorld& w) {
         // Page numbers in the error count from zero: the missing image is the second of three
         // entries, index 1, hence "page 1" in the expected text.
         w.suwa.SetPages(102, {"/img/102/1", "/img/102/gone", "/img/102/3"});
         return w.Job("1", "10", "102");
       },
       "chapter download failed: page 1: unexpected status 404"},
      {"page list refused by the source",
       [](DownloadWorld& w) {
         testing::FakeSuwayomi::Behaviour b;
         b.errors = {"chapter not found"};
         w.suwa.SetBehaviour("ChapterPages", b);
         return w.Job("1", "10", "103");
       },
       "chapter not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh world per case keeps scripted behaviours, log counts and library folders from
    // leaking into the next one; the count of exactly one failure line depends on it.
    DownloadWorld w;
    w.Start();
    auto job = w.Enqueue(c.job(w));
    auto failed = w.WaitFor(job.id, "failed");
    // Matched as a substring, so the stored message may carry more context around the expected
    // text.
    EXPECT_NE(failed.error_message.find(c.error), std::string::npos) << failed.error_message;
    EXPECT_EQ(w.Logged("download_job_failed"), 1u);
    EXPECT_TRUE(names(fs::path(w.library) / ".kr-tmp").empty());
    // One bad page fails the whole chapter: even the pages that could be fetched must not leave a
    // series folder behind.
    EXPECT_FALSE(fs::exists(fs::path(w.library) / "Kagurabachi"));
  }
}

TEST(DownloadManager, LowDiskSpaceHoldsJobsUntilFreed) {
  DownloadWorld w;
  w.minFreeMB = kMaxMinFreeMB;  // more than any disk has free
  // The short delay replaces the 30 s default checked at the end, so that three looks at the disk
  // fit into the test's polling limit of 3000 rounds of 10 ms, about 30 s.
  w.NewManager({.guard_retry_delay = 50ms});
  w.Start();
  auto job = w.Enqueue(w.Job("1", "10", "101"));
  // Looked at again and again, announced each time, and still waiting.
  for (int i = 0; i < 3000 && w.guardLooks.load() < 3; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(w.guardLooks.load(), 3);
  auto held = w.Get(job.id);
  EXPECT_EQ(held.status, "queued");
  // Being held is not a run, so waiting for space must not use up an attempt.
  EXPECT_EQ(held.attempts, 0);
  EXPECT_GE(w.events.load(), 3);
  // At least three looks but a single log line: the pause is logged when it begins, whereas events
  // repeat with the looks.
  EXPECT_EQ(w.Logged("storage_guard_paused_queue"), 1u);

  // No recheck is requested here, so the release has to come from the manager's own periodic look.
  w.minFreeMB = 0;
  w.WaitFor(job.id, "completed");
  EXPECT_EQ(w.Logged("storage_guard_resumed_queue"), 1u);
  EXPECT_EQ(ManagerOptions{}.guard_retry_delay, 30s);
}

TEST(DownloadManager, ChangedMinimumReleasesHeldJobsAtOnce) {
  DownloadWorld w;
  w.minFreeMB = kMaxMinFreeMB;
  w.NewManager({.guard_retry_delay = std::chrono::hours(1)});  // no second look without a recheck
  w.Start();
  auto job = w.Enqueue(w.Job("1", "10", "101"));
  // The first look must have happened before the minimum drops. Otherwise the job could pass the
  // guard straight away and the test would prove nothing about RecheckHeld.
  for (int i = 0; i < 3000 && w.guardLooks.load() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_GE(w.guardLooks.load(), 1);
  EXPECT_EQ(w.Get(job.id).status, "queued");

  w.minFreeMB = 0;
  w.manager->RecheckHeld();
  w.WaitFor(job.id, "completed");
}

TEST(DownloadManager, RestartQueuesLeftoversAgainInCreationOrder) {
  DownloadWorld w;
  // What a killed process left: two jobs running, two queued, a staging folder.
  std::vector<int64_t> ids;
  for (auto ch : {"101", "102", "103", "201"}) {
    auto j = w.Job(ch[0] == '1' ? "1" : "2", ch[0] == '1' ? "10" : "20", ch);
    // Rows go straight into the repository, bypassing the manager, so only what Start reads back
    // from storage can get them running.
    ASSERT_TRUE(w.jobs->Create({}, j));
    ids.push_back(j.id);
    std::this_thread::sleep_for(2ms);  // distinct creation times
  }
  // The running rows are the first and third, interleaved with queued ones. Appending requeued
  // jobs after the waiting ones would give 102, 201, 101, 103 and fail the order check below.
  ASSERT_TRUE(w.jobs->MarkRunning({}, ids[0]));
  ASSERT_TRUE(w.jobs->MarkRunning({}, ids[2]));
  fs::create_directories(fs::path(w.library) / ".kr-tmp" / "job-k9XbQ2");
  std::ofstream(fs::path(w.library) / ".kr-tmp" / "job-k9XbQ2" / "0001.part") << "half";

  // The order in which page lists are requested only equals creation order if jobs run one at a
  // time, hence the argument of 1.
  w.Start(1);
  for (auto id : ids) w.WaitFor(id, "completed");
  EXPECT_EQ(w.PageListsAsked(), (std::vector<std::string>{"101", "102", "103", "201"}));
  EXPECT_TRUE(w.sink->Contains("download_jobs_requeued_after_restart count=2"));
  EXPECT_TRUE(w.sink->Contains("download_staging_cleared count=1"));
  EXPECT_TRUE(names(fs::path(w.library) / ".kr-tmp").empty());
  // The two leftovers were started once before the restart and once after.
  EXPECT_EQ(w.Get(ids[0]).attempts, 2);
  EXPECT_EQ(w.Get(ids[1]).attempts, 1);
}

TEST(DownloadManager, ShutdownReturnsTheRunningJobToTheQueue) {
  DownloadWorld w;
  testing::FakeSuwayomi::Behaviour slow;
  // Far longer than the test should take, so the job is still waiting for this page when Stop is
  // called.
  slow.delay = 60s;
  w.suwa.SetBehaviour("GET /img/101/2", slow);
  w.Start();
  auto job = w.Enqueue(w.Job("1", "10", "101"));
  // Running, with the other pages in: only the slow page is still out.
  for (int i = 0; i < 3000 && w.Get(job.id).progress_current < 2; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(w.Get(job.id).status, "running");
  w.Stop();

  auto after = w.Get(job.id);
  // An interruption by shutdown is kept apart from a failure: the row returns to queued with no
  // error text, and only the interrupted line is logged.
  EXPECT_EQ(after.status, "queued");
  EXPECT_EQ(after.error_message, "");
  EXPECT_EQ(w.Logged("download_job_interrupted"), 1u);
  EXPECT_EQ(w.Logged("download_job_failed"), 0u);
  EXPECT_FALSE(fs::exists(fs::path(w.library) / "Kagurabachi"));
  EXPECT_TRUE(names(fs::path(w.library) / ".kr-tmp").empty());

  // The next start picks it up and finishes it.
  w.suwa.ClearBehaviours();
  w.Start();
  auto done = w.WaitFor(job.id, "completed");
  // The interrupted run still counts, so one run before the stop and one after it make 2.
  EXPECT_EQ(done.attempts, 2);
  EXPECT_EQ(names(fs::path(w.library) / "Kagurabachi" / "Chapitre 1").size(), 3u);
}

TEST(DownloadManager, RetryOnlyRequeuesFailedOrCancelledJobs) {
  DownloadWorld w;
  w.suwa.SetPages(102, {"/img/102/1", "/img/102/gone"});
  w.Start();
  auto failing = w.Enqueue(w.Job("1", "10", "102"));
  w.WaitFor(failing.id, "failed");
  auto ok = w.Enqueue(w.Job("1", "10", "101"));
  w.WaitFor(ok.id, "completed");

  // A completed job stays completed, an unknown id is no error.
  ASSERT_TRUE(w.manager->Retry({}, ok.id));
  // Success here means only that the call went through; it does not tell the caller whether a job
  // was requeued.
  ASSERT_TRUE(w.manager->Retry({}, 999999));
  // Leaves time for a wrongly requeued job to start. The attempts check then catches a rerun that
  // has already finished and reads completed again.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.Get(ok.id).status, "completed");
  EXPECT_EQ(w.Get(ok.id).attempts, 1);

  // The failed one runs again once its page is there.
  w.suwa.SetPages(102, {"/img/102/1", "/img/102/2"});
  ASSERT_TRUE(w.manager->Retry({}, failing.id));
  auto again = w.WaitFor(failing.id, "completed");
  // Retry keeps the attempt counter running, while the old error text is gone once the job
  // completes.
  EXPECT_EQ(again.attempts, 2);
  EXPECT_EQ(again.error_message, "");
}

TEST(DownloadManager, CancelOnlyStopsQueuedJobsAndRetryBringsThemBack) {
  DownloadWorld w;
  auto job = w.Enqueue(w.Job("1", "10", "101"));  // not started: stays queued
  auto done = w.Enqueue(w.Job("1", "10", "102"));
  ASSERT_TRUE(w.jobs->MarkRunning({}, done.id));
  ASSERT_TRUE(w.jobs->MarkCompleted({}, done.id));
  const int before = w.events.load();
  ASSERT_TRUE(w.manager->Cancel({}, job.id));
  ASSERT_TRUE(w.manager->Cancel({}, done.id));
  // Both calls raise an event, including the one that left a completed job untouched, so an event
  // does not prove that a row changed.
  EXPECT_EQ(w.events.load(), before + 2);
  EXPECT_EQ(w.Get(job.id).status, "cancelled");
  EXPECT_EQ(w.Get(done.id).status, "completed");

  w.Start();
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(w.Get(job.id).status, "cancelled");  // skipped when its id came off the queue
  ASSERT_TRUE(w.manager->Retry({}, job.id));
  w.WaitFor(job.id, "completed");
}

TEST(DownloadManager, EnqueueOnceAnswersTheJobAlreadyWaiting) {
  DownloadWorld w;
  w.NewManager();
  auto first = w.Job("1", "10", "101");
  // value_or(false) makes an error and an "already there" answer fail alike; only a newly created
  // job passes.
  ASSERT_TRUE(w.manager->EnqueueOnce({}, first).value_or(false));
  auto second = w.Job("1", "10", "101");
  auto created = w.manager->EnqueueOnce({}, second);
  ASSERT_TRUE(created);
  EXPECT_FALSE(*created);
  // The existing job's id is written into the caller's argument, so the caller can follow that job
  // even though nothing was created.
  EXPECT_EQ(second.id, first.id);
  // Another provider's copy of the chapter is another job.
  auto other = w.Job("2", "10", "101");
  EXPECT_TRUE(w.manager->EnqueueOnce({}, other).value_or(false));
  EXPECT_NE(other.id, first.id);

  w.Start();
  w.WaitFor(first.id, "completed");
  // Once completed, asking again downloads it again.
  auto third = w.Job("1", "10", "101");
  EXPECT_TRUE(w.manager->EnqueueOnce({}, third).value_or(false));
  EXPECT_NE(third.id, first.id);
}

TEST(DownloadManager, EachProviderKeepsItsOwnSeriesFolder) {
  DownloadWorld w;
  w.Start(1);
  // Source A completes first and keeps the plain title, whatever comes after.
  struct Step {
    std::string source, manga, chapter, folder;
  };
  // The sources alternate for two rounds, so the second round shows that each folder choice holds
  // once both folders exist.
  const Step steps[] = {
      {"1", "10", "101", "Kagurabachi"},
      {"2", "20", "201", "Kagurabachi (Source B)"},
      {"1", "10", "102", "Kagurabachi"},
      {"2", "20", "202", "Kagurabachi (Source B)"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.chapter);
    auto job = w.Enqueue(w.Job(s.source, s.manga, s.chapter));
    auto done = w.WaitFor(job.id, "completed");
    // Drops the first two digits of the chapter id: "101" gives "Chapitre 1" and "202" gives
    // "Chapitre 2".
    const std::string chapter = "Chapitre " + s.chapter.substr(2);
    EXPECT_TRUE(fs::is_directory(fs::path(w.library) / s.folder / chapter));
    // The job and the series' source point at the series of its own folder.
    EXPECT_EQ(done.manga_id, seriesByTitle(w, s.folder).ID);
  }
  EXPECT_EQ(names(w.library), (std::set<std::string>{".kr-tmp", "Kagurabachi", "Kagurabachi (Source B)"}));
  auto sources = w.mangas->MangaSources({});
  ASSERT_TRUE(sources);
  EXPECT_EQ(sources->at(seriesByTitle(w, "Kagurabachi (Source B)").ID).ProviderID, "suwayomi-2");
  EXPECT_EQ(sources->at(seriesByTitle(w, "Kagurabachi").ID).ProviderID, "suwayomi-1");
  // Not registered: the identifier stands in for the name.
  auto gone = w.Job("3", "30", "301");
  // The folder name is worked out without running the job, and the plain title is already taken by
  // Source A, so a suffix is needed.
  EXPECT_EQ(w.manager->LibraryFolderFor({}, gone), "Kagurabachi (suwayomi-3)");
}

TEST(DownloadManager, FullQueueDropsTheScheduleButKeepsTheRow) {
  DownloadWorld w;
  w.NewManager({.queue_capacity = 1});  // not started: nothing takes ids off the queue
  auto a = w.Enqueue(w.Job("1", "10", "101"));
  auto b = w.Enqueue(w.Job("1", "10", "102"));
  // With room for one id, the first job takes the slot and the second is turned away, yet its row
  // is stored as queued all the same.
  EXPECT_TRUE(w.sink->Contains("download_queue_full job_id=" + std::to_string(b.id)));
  EXPECT_FALSE(w.sink->Contains("download_queue_full job_id=" + std::to_string(a.id)));
  EXPECT_EQ(w.Get(b.id).status, "queued");
  // A later start brings it back.
  w.NewManager();
  // This manager was never handed either id, so both jobs can only be picked up from their queued
  // rows at start.
  w.Start();
  w.WaitFor(a.id, "completed");
  w.WaitFor(b.id, "completed");
}

// A second Start on a manager that is already running has to report failure.
TEST(DownloadManager, StartsOnce) {
  DownloadWorld w;
  w.Start();
  auto again = w.manager->Start(w.ctx, 2);
  EXPECT_FALSE(again);
}

}  // namespace
}  // namespace korvel::downloader
