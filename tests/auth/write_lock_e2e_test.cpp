// Requests through the real korvel binary while another process holds the
// database's write lock (as the sqlite3 shell, `korvel set-library` or a
// backup can): the session check and the reads behind these routes go through
// reader connections, so nothing waits for the lock.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include <boost/json/parse.hpp>

#include "auth/cookie.hpp"
#include "support/fresh_db.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A 1×1 PNG: the page served as it is stored.
const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
                              0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

struct Timed {
  HttpResponse response;
  Clock::duration took;
};

Timed timedGet(HttpClient& c, const std::string& path) {
  auto start = Clock::now();
  auto r = c.Get(path);
  return {std::move(r), Clock::now() - start};
}

TEST(WriteLockE2E, RequestsAnswerAtOnceWhileAnotherProcessHoldsTheWriteLock) {
  TempDir root;
  const fs::path lib = root.Path() / "library";
  fs::create_directories(lib / "Serie" / "Chapitre 1");
  std::ofstream(lib / "Serie" / "Chapitre 1" / "001.png", std::ios::binary)
      .write(reinterpret_cast<const char*>(kPng), sizeof kPng);

  ServerProcess::Options o;
  o.env["KORVEL_LIBRARY_DIR"] = lib.string();
  o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
  o.env["KORVEL_SUWAYOMI_URL"] = "http://127.0.0.1:1";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  HttpClient owner = PairFirstClient(srv.BaseURL());
  // A second client with the same session, so the reads run side by side.
  HttpClient lister(srv.BaseURL());
  lister.SetCookie(auth::SessionCookieName(), owner.Cookie(auth::SessionCookieName()).value_or(""));
  HttpClient plain(srv.BaseURL());

  OtherConnection other((fs::path(srv.DataDir()) / "korvel.db").string());
  std::string pageID;
  for (int i = 0; i < 300 && pageID.empty(); ++i) {  // the first scan runs in the background
    pageID = other.Text("SELECT id FROM pages LIMIT 1");
    if (pageID.empty()) std::this_thread::sleep_for(100ms);
  }
  ASSERT_FALSE(pageID.empty()) << "the library scan wrote no page";
  const std::string image = "/api/v1/pages/" + pageID + "/image";
  ASSERT_EQ(owner.Get(image).status, 200);
  // The visit that check noted is written within a second; past that second
  // the next check has a newer visit to record.
  std::this_thread::sleep_for(1200ms);
  const std::string seenBefore = other.Text("SELECT last_seen_at FROM sessions");
  ASSERT_FALSE(seenBefore.empty());

  // The lock: BEGIN EXCLUSIVE with a write, held for 3 s.
  ASSERT_TRUE(other.Exec("BEGIN EXCLUSIVE"));
  ASSERT_TRUE(other.Exec("UPDATE app_settings SET updated_at = updated_at"));
  ASSERT_TRUE(other.Exec("CREATE TABLE lock_probe (v INTEGER)"));
  auto released = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(3s);
    return other.Exec("ROLLBACK");
  });

  auto pageF = std::async(std::launch::async, [&] { return timedGet(owner, image); });
  auto listF = std::async(std::launch::async, [&] { return timedGet(lister, "/api/v1/mangas"); });
  auto healthF = std::async(std::launch::async, [&] { return timedGet(plain, "/healthz"); });
  Timed page = pageF.get(), list = listF.get(), health = healthF.get();
  const bool lockStillHeld = released.wait_for(0s) != std::future_status::ready;
  ASSERT_TRUE(released.get());

  // Well under the 3 s the lock is held: this catches a request that waits
  // for the lock, without timing anything finer.
  const auto bound = 1s;
  EXPECT_TRUE(lockStillHeld) << "the requests outlasted the lock";
  EXPECT_EQ(page.response.status, 200) << page.response.body;
  EXPECT_EQ(page.response.body, std::string(reinterpret_cast<const char*>(kPng), sizeof kPng));
  EXPECT_LT(page.took, bound) << "page image";
  EXPECT_EQ(list.response.status, 200) << list.response.body;
  EXPECT_EQ(json::parse(list.response.body).at("mangas").as_array().size(), 1u);
  EXPECT_LT(list.took, bound) << "manga list";
  EXPECT_EQ(health.response.status, 200);
  EXPECT_LT(health.took, bound) << "healthz";

  // Once the lock is gone, the visit noted meanwhile reaches the database.
  std::string seenAfter;
  for (int i = 0; i < 200; ++i) {
    seenAfter = other.Text("SELECT last_seen_at FROM sessions");
    if (seenAfter > seenBefore) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_GT(seenAfter, seenBefore);
  EXPECT_EQ(srv.Stop(), 0) << srv.Stderr();
}

}  // namespace
}  // namespace korvel::testing
