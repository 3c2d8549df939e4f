// What the library folder may hold, through the real korvel binary: FIFOs
// named like a cover or a page, links leading out of the library, and a
// series folder replaced by a link before a chapter deletion.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <boost/json.hpp>

#include "auth/cookie.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

const std::string kSecret = "root:x:0:0:not for readers";
// Starts like a JPEG, so it counts as an image, but no decoder takes it: the
// cover route answers with the file itself.
const std::string kFakeJpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "fake picture";

class LibraryFiles : public ::testing::Test {
 protected:
  static inline TempDir* root = nullptr;
  static inline ServerProcess* srv = nullptr;
  static inline HttpClient* client = nullptr;
  static inline std::map<std::string, int64_t> ids;  // slug → id

  static fs::path lib() { return root->Path() / "library"; }
  static fs::path outside() { return root->Path() / "outside"; }

  static void SetUpTestSuite() {
    root = new TempDir();
    const fs::path L = lib();
    for (const char* page : {"Pipes/ch1/001.jpg", "Pipes/ch1/002.jpg", "Pipes/cover.jpg", "Links/ch1/003.jpg",
                             "Inside/ch1/001.jpg", "Doomed/ch1/001.jpg", "Doomed/ch2/001.jpg"})
      root->Write(fs::path("library") / page, kFakeJpeg);
    root->Write("outside/passwd", kSecret);
    root->Write("outside/ch1/keep.jpg", "keep me");
    fs::create_symlink(outside() / "passwd", L / "Links/ch1/001.jpg");
    fs::create_symlink("003.jpg", L / "Links/ch1/002.jpg");
    fs::create_symlink(outside() / "passwd", L / "Links/cover.jpg");
    fs::create_symlink("ch1/001.jpg", L / "Inside/cover.jpg");

    ServerProcess::Options o;
    o.env["KORVEL_LIBRARY_DIR"] = L.string();
    o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
    o.env["KORVEL_SUWAYOMI_URL"] = "http://127.0.0.1:1";
    srv = new ServerProcess(o);
    ASSERT_TRUE(srv->Start()) << srv->Failure();
    client = new HttpClient(PairFirstClient(srv->BaseURL()));
    for (int i = 0; i < 300 && ids.size() < 4; ++i) {
      auto r = client->Get("/api/v1/mangas");
      if (r.status == 200) {
        const json::value listed = json::parse(r.body);
        for (const auto& m : listed.at("mangas").as_array())
          ids[std::string(m.at("slug").as_string())] = m.at("id").as_int64();
      }
      if (ids.size() < 4) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(ids.size(), 4u);
  }

  static void TearDownTestSuite() {
    delete client;
    delete srv;  // stops it when a test has not
    delete root;
  }

  static json::value getJSON(const std::string& path) {
    auto r = client->Get(path);
    EXPECT_EQ(r.status, 200) << path << ": " << r.body;
    return r.status == 200 ? json::parse(r.body) : json::value();
  }
  static std::vector<int64_t> chapters(const std::string& slug) {
    std::vector<int64_t> out;
    const json::value body = getJSON("/api/v1/mangas/" + std::to_string(ids.at(slug)));
    for (const auto& c : body.at("chapters").as_array()) out.push_back(c.at("id").as_int64());
    return out;
  }
  // Page image URLs of a chapter, in order.
  static std::vector<std::string> pages(int64_t chapter) {
    std::vector<std::string> out;
    const json::value body = getJSON("/api/v1/chapters/" + std::to_string(chapter) + "/pages");
    for (const auto& p : body.at("pages").as_array()) out.emplace_back(p.at("url").as_string());
    return out;
  }
  static std::string cover(const std::string& slug) { return "/api/v1/covers/" + std::to_string(ids.at(slug)); }
  // A client of its own with the paired session, for requests made at once.
  static HttpClient sessionClient() {
    HttpClient c(srv->BaseURL());
    c.SetCookie(auth::SessionCookieName(), *client->Cookie(auth::SessionCookieName()));
    c.SetTimeout(20s);
    return c;
  }
};

TEST_F(LibraryFiles, LinksOutOfTheLibraryAreNeverServed) {
  const auto links = pages(chapters("links").at(0));
  ASSERT_EQ(links.size(), 3u);
  auto out = client->Get(links[0]);  // 001.jpg -> outside/passwd
  EXPECT_EQ(out.status, 404);
  EXPECT_EQ(out.body.find("root:x"), std::string::npos);
  auto in = client->Get(links[1]);  // 002.jpg -> 003.jpg, inside
  EXPECT_EQ(in.status, 200);
  EXPECT_EQ(in.body, kFakeJpeg);

  // The cover behind a link out: no thumbnail, and the fallback never sends it.
  auto c = client->Get(cover("links"));
  EXPECT_EQ(c.status, 404);
  EXPECT_EQ(json::parse(c.body).at("error").at("code"), "cover_not_found");
  EXPECT_EQ(c.body.find("root:x"), std::string::npos);
  // A cover linked inside the library is served (as itself: no decoder takes it).
  auto inside = client->Get(cover("inside"));
  EXPECT_EQ(inside.status, 200);
  EXPECT_EQ(inside.body, kFakeJpeg);

  // A page replaced by a link out after the scan, once served from the good file.
  const auto pipes = pages(chapters("pipes").at(0));
  ASSERT_EQ(client->Get(pipes[0]).status, 200);
  fs::remove(lib() / "Pipes/ch1/001.jpg");
  fs::create_symlink(outside() / "passwd", lib() / "Pipes/ch1/001.jpg");
  auto swapped = client->Get(pipes[0]);
  EXPECT_EQ(swapped.status, 404);
  EXPECT_EQ(swapped.body.find("root:x"), std::string::npos);
  fs::remove(lib() / "Pipes/ch1/001.jpg");
  root->Write("library/Pipes/ch1/001.jpg", kFakeJpeg);
  EXPECT_EQ(client->Get(pipes[0]).status, 200);
}

TEST_F(LibraryFiles, DeletionNeverFollowsASeriesFolderReplacedByALink) {
  const auto doomed = chapters("doomed");
  ASSERT_EQ(doomed.size(), 2u);
  // The real folder moves away and a link to a folder outside takes its place.
  fs::rename(lib() / "Doomed", root->Path() / "Doomed-moved");
  fs::create_symlink(outside(), lib() / "Doomed");
  auto refused = client->Delete("/api/v1/chapters/" + std::to_string(doomed[0]));
  EXPECT_EQ(refused.status, 500) << refused.body;
  EXPECT_EQ(korvel::testing::ReadFile(outside() / "ch1/keep.jpg"), "keep me");
  EXPECT_EQ(korvel::testing::ReadFile(outside() / "passwd"), kSecret);
  EXPECT_EQ(chapters("doomed").size(), 2u) << "the chapter stays listed";

  // Back as a real folder, the deletion goes through and touches nothing else.
  fs::remove(lib() / "Doomed");
  fs::rename(root->Path() / "Doomed-moved", lib() / "Doomed");
  EXPECT_EQ(client->Delete("/api/v1/chapters/" + std::to_string(doomed[0])).status, 204);
  EXPECT_FALSE(fs::exists(lib() / "Doomed/ch1"));
  EXPECT_TRUE(fs::exists(lib() / "Doomed/ch2/001.jpg"));
  EXPECT_TRUE(fs::exists(outside() / "ch1/keep.jpg"));
}

// Last: it stops the server. More FIFO requests at once than the server has
// workers; each must answer at once, everything else keeps answering, and
// SIGTERM ends the process within its shutdown bound.
TEST_F(LibraryFiles, FifosNeverHoldAWorker) {
  const auto pipes = pages(chapters("pipes").at(0));
  ASSERT_EQ(pipes.size(), 2u);
  // Replaced after the scan, as a hostile or broken library would be.
  for (const char* f : {"Pipes/cover.jpg", "Pipes/ch1/002.jpg"}) {
    fs::remove(lib() / f);
    ASSERT_EQ(::mkfifo((lib() / f).c_str(), 0644), 0);
  }
  std::vector<std::thread> threads;
  std::vector<long> statuses(24, -1);
  for (int i = 0; i < 24; ++i)
    threads.emplace_back([&, i] {
      HttpClient c = sessionClient();
      statuses[i] = c.Get(i % 2 ? cover("pipes") : pipes[1]).status;
    });
  for (auto& t : threads) t.join();
  for (int i = 0; i < 24; ++i) {
    SCOPED_TRACE(i % 2 ? "cover" : "page");
    EXPECT_EQ(statuses[i], 404);
  }
  // The pooled routes still answer.
  HttpClient after = sessionClient();
  after.SetTimeout(10s);
  EXPECT_EQ(after.Get("/api/v1/mangas").status, 200);
  EXPECT_EQ(after.Get(pipes[0]).status, 200);
  EXPECT_EQ(after.Get(cover("inside")).status, 200);

  // The bound only catches a process that never ends: SIGKILL comes after it.
  EXPECT_EQ(srv->Stop(20s), 0) << srv->Stderr();
  EXPECT_FALSE(srv->Killed()) << "SIGTERM did not end the process";
}

}  // namespace
}  // namespace korvel::testing
