// A whole update through the real program: a copy of the korvel binary that
// trusts a key made here finds a newer release on a loopback manifest server
// (another copy, stamped with a newer version, in a signed .tar.gz), installs
// it when asked, and the program that comes back reports the new version.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "release_support.hpp"
#include "restore_support.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "version/version.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

json::object statusOf(HttpClient& c) {
  auto r = c.Get("/api/v1/update/status");
  if (r.status != 200) return {};
  auto v = json::parse(r.body);
  return v.is_object() ? v.as_object() : json::object{};
}

std::string text(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

TEST(UpdateThroughTheProgram, InstallsTheNewerReleaseAndComesBackWithIt) {
  SigningKey maker;
  TempDir bin, releases;
  const std::string newer = NewerSameLength(version::Version);
  const fs::path exe = bin / "korvel";
  StampedCopy(KORVEL_BINARY, exe, maker.PublicHex());
  StampedCopy(KORVEL_BINARY, releases / "korvel", maker.PublicHex(), newer);
  const std::string newBytes = ReadFile(releases / "korvel");
  const std::string oldBytes = ReadFile(exe);
  ASSERT_NE(newBytes, oldBytes);

  FakeSuwayomi site;
  const std::string archive = TarGz({{"korvel", newBytes}});
  site.SetFile("/korvel-" + newer + ".tar.gz", "application/gzip", archive);
  const std::string manifest =
      ManifestJSON(newer, site.BaseURL() + "/korvel-" + newer + ".tar.gz", Sha256Hex(archive), "Lecture plus fluide");
  site.SetFile("/updates/latest.json", "application/json", manifest);
  site.SetFile("/updates/latest.json.sig", "text/plain", maker.Sign(manifest));

  ServerProcess::Options o;
  o.binary = exe.string();
  o.env["KORVEL_UPDATE_MANIFEST_URL"] = site.BaseURL() + "/updates/latest.json";
  o.env["KORVEL_UPDATE_ALLOW_LOOPBACK_HTTP"] = "1";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto c = PairFirstClient(srv.BaseURL());
  const HeaderList origin = {{"Origin", srv.BaseURL()}};

  auto checked = c.Post("/api/v1/update/check", "", origin);
  ASSERT_EQ(checked.status, 200) << checked.body;
  auto s = json::parse(checked.body).as_object();
  EXPECT_EQ(text(s, "current_version"), version::Version);
  EXPECT_EQ(text(s, "latest_version"), newer);
  EXPECT_EQ(text(s, "notes"), "Lecture plus fluide");
  EXPECT_EQ(s["update_available"], true) << checked.body;

  const pid_t first = srv.Pid();
  auto install = c.Post("/api/v1/update/install", "", origin);
  ASSERT_EQ(install.status, 202) << install.body;
  EXPECT_EQ(install.body, "");
  ASSERT_EQ(srv.Wait(30s), 0) << srv.Stdout();

  DetachedServer restarted(WaitForRestartedServer(srv.DataDir(), srv.BaseURL(), first, 60s));
  ASSERT_GT(restarted.Pid(), 0) << ReadFile(fs::path(srv.DataDir()) / "korvel-service.log");
  // Same data folder, same session: the new program answers with its version.
  auto after = statusOf(c);
  EXPECT_EQ(text(after, "current_version"), newer);
  EXPECT_EQ(ReadFile(exe), newBytes);
  EXPECT_EQ(ReadFile(bin / "korvel.previous"), oldBytes);
  // The helper cleaned up behind itself.
  bool clean = false;
  for (int i = 0; i < 100 && !clean; ++i) {
    clean = fs::is_empty(fs::path(srv.DataDir()) / "update-staging");
    if (!clean) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(clean);
  EXPECT_TRUE(restarted.Stop());
}

}  // namespace
}  // namespace korvel::testing
