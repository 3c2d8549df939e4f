/*
 * Tests the follow and relay endpoints over HTTP against a real server process, whose source is a
 * fake in this process. The fixture writes the library to disk, starts the server, waits for it to
 * be ready and pairs a client. Tests then send requests through that client. Where no endpoint
 * helps, they change the server's database file from a second connection, to age the check times
 * or to add a finished download.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "database/database.hpp"
#include "repository/download_job_repository.hpp"
#include "source/mock_provider.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/fresh_db.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"

namespace korvel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// Lists the oldest chapter first, with ids from 5001, so id 5081 is chapter 81 and has 80 chapters
// before it.
std::vector<FakeSuwayomi::Chapter> numbered(int n) {
  std::vector<FakeSuwayomi::Chapter> out;
  for (int i = 1; i <= n; ++i)
    out.push_back({.id = 5000 + i, .name = "Chapitre " + std::to_string(i), .chapter_number = i});
  return out;
}

// A server with two library series and a stand-in source listing 100 chapters.
struct Fixture {
  // Members are destroyed in reverse order, so the client and the server object go before the data
  // directory and the fake source that they use.
  FakeSuwayomi fake;
  TempDir data;
  std::unique_ptr<ServerProcess> srv;
  std::optional<HttpClient> c;
  std::map<std::string, int64_t> ids;  // library series by title

  Fixture() {
    fake.AddSource({"7", "Source", "fr", "SAFE"});
    fake.AddManga("7", {.id = 12, .title = "Relais"});
    fake.SetChapters(12, numbered(100));
    // One small image serves as the only page of both series. It has to be on disk before the
    // server starts, so that the first scan finds it.
    const std::string png = source::EncodeSolidPNG(8, 12, 10, 20, 30, 255);
    for (const char* title : {"Relais", "Fait main"})
      data.Write(std::string("library/") + title + "/Chapitre 1/001.png", png);
    ServerProcess::Options o;
    o.data_dir = (data.Path()).string();
    // The server is pointed at the fake through its environment, so the fake must be filled before
    // Start.
    o.env["KORVEL_SUWAYOMI_URL"] = fake.BaseURL();
    o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
    srv = std::make_unique<ServerProcess>(o);
    if (!srv->Start()) throw std::runtime_error(srv->Failure());
    // Both events are needed: without the finished scan the ids read below could be missing, and
    // without the registered sources "suwayomi-7" would be unknown.
    if (!srv->WaitForStdout("library_scan_completed", 20s) || !srv->WaitForStdout("suwayomi_sources_registered", 10s))
      throw std::runtime_error(srv->Stdout());
    // The client is optional because it can be made only once the server runs and has an address.
    c.emplace(PairFirstClient(srv->BaseURL()));
    auto list = json::parse(c->Get("/api/v1/mangas").body);
    for (const auto& m : list.at("mangas").as_array())
      ids[std::string(m.at("title").as_string())] = m.at("id").as_int64();
  }
  // Sends the server's own address as Origin. It covers POST alone, so the DELETE further down
  // sets the header itself.
  HttpResponse Post(const std::string& path, const std::string& body = "") {
    return c->Do("POST", path, {{"Content-Type", "application/json"}, {"Origin", srv->BaseURL()}}, body);
  }
  // Six hours pass for every follow.
  void later() {
    // Opens the file the running server is using, so the change is seen by the next request
    // without a restart.
    OtherConnection db((data.Path() / "korvel.db").string());
    db.Exec(
        "UPDATE manga_follows SET last_checked_at = strftime('%Y-%m-%dT%H:%M:%fZ', last_checked_at, '-361 minutes') "
        "WHERE last_checked_at <> ''");
  }
};

TEST(FollowEndpoints, RelayThenCheckReportsTheChaptersFromTheResumePoint) {
  Fixture f;
  const int64_t id = f.ids.at("Relais");
  // Resuming at 5081 counts the 80 chapters before it as seen and leaves 81 to 100, which are 20
  // chapters, for the next check to report.
  auto relay = f.Post("/api/v1/mangas/" + std::to_string(id) + "/relay",
                      R"({"provider_id":"suwayomi-7","remote_manga_id":"12","resume_chapter_id":"5081"})");
  ASSERT_EQ(relay.status, 200) << relay.body;
  EXPECT_EQ(relay.body, "{\"ok\":true,\"provider_id\":\"suwayomi-7\",\"seen_baseline\":80,\"total_chapters\":100}\n");

  // Checked by the relay just now: a check on demand finds nothing due.
  EXPECT_EQ(f.Post("/api/v1/follows/check").body, "{\"pending_series\":0,\"pending_chapters\":0}\n");
  f.later();
  EXPECT_EQ(f.Post("/api/v1/follows/check").body, "{\"pending_series\":1,\"pending_chapters\":20}\n");
  auto list = json::parse(f.c->Get("/api/v1/follows").body);
  const auto& follow = list.at("follows").as_array()[0].as_object();
  EXPECT_EQ(follow.at("manga_id").as_int64(), id);
  EXPECT_EQ(follow.at("pending_count").as_int64(), 20);
  EXPECT_EQ(follow.at("latest_chapter").as_string(), "Chapitre 1");  // the first the source lists
  // Marking the series as seen clears the pending count but leaves the follow in place.
  EXPECT_EQ(f.Post("/api/v1/follows/" + std::to_string(id) + "/seen").status, 204);
  EXPECT_EQ(json::parse(f.c->Get("/api/v1/follows").body).at("pending_chapters").as_int64(), 0);

  struct Bad {
    std::string body;
    long status;
    std::string code;
  };
  // The cases are a missing resume chapter, a chapter id outside the listed 5001 to 5100, and a
  // provider that is not registered. The last one alone answers 404.
  for (const auto& b :
       {Bad{R"({"provider_id":"suwayomi-7","remote_manga_id":"12"})", 400, "invalid_body"},
        Bad{R"({"provider_id":"suwayomi-7","remote_manga_id":"12","resume_chapter_id":"1"})", 400, "chapter_not_found"},
        Bad{R"({"provider_id":"nope","remote_manga_id":"12","resume_chapter_id":"5081"})", 404,
            "provider_not_found"}}) {
    auto r = f.Post("/api/v1/mangas/" + std::to_string(id) + "/relay", b.body);
    EXPECT_EQ(r.status, b.status) << b.body;
    EXPECT_NE(r.body.find("\"" + b.code + "\""), std::string::npos) << r.body;
  }
  EXPECT_EQ(f.Post("/api/v1/mangas/999999/relay", relay.body).status, 400);
}

TEST(FollowEndpoints, FollowNeedsAKnownSource) {
  Fixture f;
  // This series was only ever written to disk, so nothing links it to a source yet. A well-formed
  // id that does not exist gives 404, while one that is not a number gives 400.
  const int64_t handmade = f.ids.at("Fait main");
  auto refused = f.Post("/api/v1/mangas/" + std::to_string(handmade) + "/follow");
  EXPECT_EQ(refused.status, 400);
  EXPECT_NE(refused.body.find("\"no_source\""), std::string::npos);
  EXPECT_EQ(f.Post("/api/v1/mangas/999999/follow").status, 404);
  EXPECT_EQ(f.Post("/api/v1/mangas/abc/follow").status, 400);

  // A download of that title from a source (not yet attached to the series) names it.
  {
    // The job is written straight to the database as already completed, so nothing is downloaded.
    // The block releases this connection before the server is asked again.
    auto db = database::Open((f.data.Path() / "korvel.db").string());
    ASSERT_TRUE(db) << db.error().message;
    repository::DownloadJobRepository jobs(*db);
    repository::DownloadJob job;
    job.provider_id = "suwayomi-7";
    job.remote_manga_id = "12";
    job.remote_chapter_id = "5001";
    // The title is what ties the job to the series. On the fake, remote series 12 is called
    // "Relais", so the match cannot come from the source's own title.
    job.manga_title = "Fait main";
    job.chapter_name = "Chapitre 1";
    job.status = "completed";
    ASSERT_TRUE(jobs.Create(util::Context(), job));
  }
  // The same request that was refused above now passes, and the follow takes its provider from the
  // job.
  EXPECT_EQ(f.Post("/api/v1/mangas/" + std::to_string(handmade) + "/follow").status, 204);
  auto list = json::parse(f.c->Get("/api/v1/follows").body);
  ASSERT_EQ(list.at("follows").as_array().size(), 1u);
  EXPECT_EQ(list.at("follows").as_array()[0].at("provider_id").as_string(), "suwayomi-7");
  auto del =
      f.c->Do("DELETE", "/api/v1/mangas/" + std::to_string(handmade) + "/follow", {{"Origin", f.srv->BaseURL()}});
  EXPECT_EQ(del.status, 204);
  EXPECT_TRUE(json::parse(f.c->Get("/api/v1/follows").body).at("follows").as_array().empty());
}

}  // namespace
}  // namespace korvel::testing
