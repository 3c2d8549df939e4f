// Downloads in the real korvel binary, stopped (SIGTERM) or killed (SIGKILL)
// in the middle of a chapter, then started again on the same data folder.
// The chapter comes from the stand-in Suwayomi server, one of whose pages is
// held back so the server can be stopped while it waits for it.
#include <signal.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <thread>

#include "samples.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/fresh_db.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

struct Scenario {
  FakeSuwayomi fake;
  TempDir data;
  fs::path library = data / "library";

  Scenario() {
    fake.AddSource({"1", "Source A", "fr", "SAFE"});  // a language the server shows by default
    fake.AddManga("1", {.id = 10, .title = "Kagurabachi"});
    fake.SetChapters(10, {{101, "Chapitre 1"}});
    std::vector<std::string> pages;
    for (int p = 1; p <= 4; ++p) {
      pages.push_back("/img/101/" + std::to_string(p));
      fake.SetFile(pages.back(), "image/jpeg", SampleImage(p % 2 ? ".jpg" : ".png"));
    }
    fake.SetPages(101, pages);
    // The third page keeps the chapter unfinished until the test lets go.
    fake.SetBehaviour("GET /img/101/3", {.delay = 120s});
  }

  std::unique_ptr<ServerProcess> Start() {
    ServerProcess::Options o;
    o.data_dir = data.Str();
    o.env["KORVEL_SUWAYOMI_URL"] = fake.BaseURL();
    o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
    auto srv = std::make_unique<ServerProcess>(o);
    EXPECT_TRUE(srv->Start()) << srv->Failure();
    EXPECT_TRUE(srv->WaitForStdout("suwayomi_sources_registered", 20s)) << srv->Stdout();
    return srv;
  }

  // "<status> <pages done>" of the only job, read beside the server.
  std::string Job() {
    OtherConnection c((data / "korvel.db").string());
    return c.Text("SELECT status || ' ' || progress_current FROM download_jobs WHERE id = 1");
  }
  bool WaitJob(std::string_view want, std::chrono::seconds limit = 30s) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
      if (Job() == want) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
  // Queues the chapter through the API and waits until only the held page is missing.
  void QueueAndWaitForTheHeldPage(ServerProcess& srv) {
    auto c = PairFirstClient(srv.BaseURL());
    auto r =
        c.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"101"})",
               {{"Origin", srv.BaseURL()}});
    ASSERT_EQ(r.status, 201) << r.body;
    ASSERT_TRUE(WaitJob("running 3")) << Job() << "\n" << srv.Stdout();
  }
  std::set<std::string> Staging() {
    std::set<std::string> out;
    for (const auto& n : names(library / ".kr-tmp"))
      if (n.starts_with("job-")) out.insert(n);
    return out;
  }
  void ExpectCompletedAfterRestart() {
    fake.ClearBehaviours();
    auto srv = Start();
    EXPECT_TRUE(WaitJob("completed 4")) << Job() << "\n" << srv->Stdout();
    EXPECT_EQ(names(library / "Kagurabachi" / "Chapitre 1"),
              (std::set<std::string>{"0001.jpg", "0002.png", "0003.jpg", "0004.png"}));
    EXPECT_TRUE(Staging().empty());
    EXPECT_EQ(srv->Stop(), 0);
  }
};

TEST(DownloadProcess, StoppedServerLeavesTheJobQueuedAndFinishesItAfterRestart) {
  Scenario s;
  {
    auto srv = s.Start();
    s.QueueAndWaitForTheHeldPage(*srv);
    EXPECT_EQ(srv->Stop(), 0);
    EXPECT_FALSE(srv->Killed());
    EXPECT_NE(srv->Stdout().find("download_job_interrupted"), std::string::npos) << srv->Stdout();
  }
  // Back in the queue, not failed; nothing of it in the library.
  EXPECT_EQ(s.Job(), "queued 3");
  EXPECT_FALSE(fs::exists(s.library / "Kagurabachi"));
  EXPECT_TRUE(s.Staging().empty());
  s.ExpectCompletedAfterRestart();
}

TEST(DownloadProcess, KilledServerLeavesOnlyAStagingFolderRemovedAtTheNextStart) {
  Scenario s;
  {
    auto srv = s.Start();
    s.QueueAndWaitForTheHeldPage(*srv);
    srv->Signal(SIGKILL);
    ASSERT_TRUE(srv->Wait(10s).has_value());
  }
  // No partial chapter in the library: three pages wait in a staging folder.
  EXPECT_FALSE(fs::exists(s.library / "Kagurabachi"));
  auto staging = s.Staging();
  ASSERT_EQ(staging.size(), 1u);
  EXPECT_EQ(names(s.library / ".kr-tmp" / *staging.begin()).size(), 3u);
  EXPECT_EQ(s.Job(), "running 3");
  s.ExpectCompletedAfterRestart();
}

}  // namespace
}  // namespace korvel::testing
