// The updater against a loopback manifest server: what a check makes of each
// kind of manifest, and installations that fail or hand over to the helper.
#include "update/updater.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "release_support.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/temp_dir.hpp"

namespace korvel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSuwayomi;
using testing::ManifestJSON;
using testing::SigningKey;
using testing::TempDir;

constexpr std::string_view kCurrent = "0.8.11";

enum class Signer { Maker, Other, None };

struct Fixture {
  FakeSuwayomi server;
  SigningKey maker, other;
  TempDir data;
  std::atomic<int> cancelled{0};
  std::string archive = testing::TarGz({{"korvel", std::string("\x7f" "ELF new program")}});

  std::string url(std::string_view path) const { return server.BaseURL() + std::string(path); }

  // Publishes text at path with its signature (or none) beside it.
  void publish(const std::string& path, const std::string& text, Signer s) {
    server.SetFile(path, "application/json", text);
    if (s == Signer::None) return;
    server.SetFile(path + ".sig", "text/plain", (s == Signer::Maker ? maker : other).Sign(text));
  }

  std::unique_ptr<Updater> updater(const std::string& manifestURL, bool allowLoopback = true,
                                   std::function<Result<restore::Relaunch>()> relaunch = {}) {
    UpdaterOptions o;
    o.manifest_url = manifestURL;
    o.data_dir = data.Str();
    o.cancel_self = [this] { ++cancelled; };
    o.current_version = std::string(kCurrent);
    o.channel = "stable";
    o.public_key = maker.PublicHex();
    o.allow_loopback_http = allowLoopback;
    if (relaunch) o.relaunch = std::move(relaunch);
    return std::make_unique<Updater>(std::move(o));
  }

  std::vector<std::string> staging() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(data / kStagingDir, ec)) out.push_back(e.path().filename());
    return out;
  }
};

TEST(UpdateCheck, WhatEachManifestGives) {
  Fixture f;
  f.server.SetFile("/korvel-0.9.0.tar.gz", "application/gzip", f.archive);
  const std::string archiveURL = f.url("/korvel-0.9.0.tar.gz");
  const std::string sha = testing::Sha256Hex(f.archive);
  const std::string good = ManifestJSON("0.9.0", archiveURL, sha, "Nouvelles pages");

  struct Case {
    std::string name, manifest;
    Signer signer;
    std::string error;  // empty: the check succeeds
    bool available;
  };
  const Case cases[] = {
      {"newer version", good, Signer::Maker, "", true},
      {"same version", ManifestJSON(kCurrent, archiveURL, sha), Signer::Maker, "", false},
      {"older version", ManifestJSON("0.8.2", archiveURL, sha), Signer::Maker, "", false},
      {"signed by another key", good, Signer::Other, "signature does not match the release key", true},
      {"empty signature file", good, Signer::None, "is not a base64 Ed25519 signature", true},
      {"version with a slash", ManifestJSON("0.9/../../1", archiveURL, sha), Signer::Maker, "only digits and dots",
       true},
      {"version of dots", ManifestJSON("..", archiveURL, sha), Signer::Maker, "only digits and dots", true},
      {"http archive address", ManifestJSON("0.9.0", "http://maker.example/k.tar.gz", sha), Signer::Maker,
       "only https://", true},
      {"larger than 4096 bytes", ManifestJSON("0.9.0", archiveURL, sha, std::string(5000, 'n')), Signer::Maker,
       "larger than 4096 bytes", true},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/m" + std::to_string(i++) + ".json";
    auto u = f.updater(f.url(path));
    // A good manifest first: a failing check keeps what it said.
    f.publish(path, good, Signer::Maker);
    u->CheckNow(util::Context::Background());
    ASSERT_TRUE(u->GetStatus().update_available) << u->GetStatus().last_error;

    f.publish(path, c.manifest, c.signer);
    if (c.signer == Signer::None) f.server.SetFile(path + ".sig", "text/plain", "");
    u->CheckNow(util::Context::Background());
    const Status s = u->GetStatus();
    EXPECT_FALSE(s.checking);
    EXPECT_EQ(s.current_version, kCurrent);
    if (c.error.empty()) {
      EXPECT_EQ(s.last_error, "");
      EXPECT_EQ(s.latest_version, ParseManifest(c.manifest)->version);
    } else {
      EXPECT_NE(s.last_error.find(c.error), std::string::npos) << s.last_error;
      EXPECT_EQ(s.latest_version, "0.9.0");
      EXPECT_EQ(s.notes, "Nouvelles pages");
    }
    EXPECT_EQ(s.update_available, c.available);
  }

  // No signature published at all, and a manifest address in plain http.
  auto unsignedOnly = f.updater(f.url("/never-signed.json"));
  f.server.SetFile("/never-signed.json", "application/json", good);
  unsignedOnly->CheckNow(util::Context::Background());
  EXPECT_EQ(unsignedOnly->GetStatus().last_error, "fetch update manifest signature: unexpected status 404 Not Found");
  auto plainHTTP = f.updater(f.url("/m0.json"), /*allowLoopback=*/false);
  plainHTTP->CheckNow(util::Context::Background());
  EXPECT_NE(plainHTTP->GetStatus().last_error.find("only https://"), std::string::npos);
  EXPECT_FALSE(plainHTTP->GetStatus().update_available);
}

TEST(UpdateCheck, OffWithoutAnAddressOrAKey) {
  TempDir data;
  struct Case {
    std::string name, url, key, error;
  };
  const Case cases[] = {
      {"no address", "", std::string(64, 'a'), "no manifest address"},
      {"no release key", "https://maker.example/updates/latest.json", "", "no release key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    UpdaterOptions o;
    o.manifest_url = c.url;
    o.public_key = c.key;
    o.data_dir = data.Str();
    o.current_version = std::string(kCurrent);
    Updater u(std::move(o));
    u.CheckNow(util::Context::Background());
    const Status s = u.GetStatus();
    EXPECT_TRUE(s.disabled);
    EXPECT_NE(s.last_error.find(c.error), std::string::npos) << s.last_error;
    EXPECT_FALSE(u.Install(util::Context::Background()));
  }
}

std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(UpdateInstall, RefusalsAndFailuresLeaveNothingBehind) {
  Fixture f;
  const std::string sha = testing::Sha256Hex(f.archive);
  f.server.SetFile("/k.tar.gz", "application/gzip", f.archive);
  const std::string noKorvel = testing::TarGz({{"README", "r"}});
  f.server.SetFile("/empty.tar.gz", "application/gzip", noKorvel);
  struct Case {
    std::string name, manifest, error;
  };
  const Case cases[] = {
      {"wrong digest", ManifestJSON("0.9.0", f.url("/k.tar.gz"), std::string(64, '0')), "checksum mismatch: got " + sha},
      {"upper-case digest", ManifestJSON("0.9.0", f.url("/k.tar.gz"), upper(sha)), "checksum mismatch"},
      {"downgrade", ManifestJSON("0.8.2", f.url("/k.tar.gz"), sha), "version 0.8.2 is not newer than the running 0.8.11"},
      {"same version", ManifestJSON(kCurrent, f.url("/k.tar.gz"), sha), "is not newer"},
      {"archive without the program", ManifestJSON("0.9.0", f.url("/empty.tar.gz"), testing::Sha256Hex(noKorvel)),
       "release archive holds no korvel executable"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = "/i" + std::to_string(i++) + ".json";
    f.publish(path, c.manifest, Signer::Maker);
    auto u = f.updater(f.url(path));
    // Before any check there is nothing to install, and the status says nothing of it.
    auto early = u->Install(util::Context::Background());
    ASSERT_FALSE(early);
    EXPECT_EQ(early.error().message, "no update manifest loaded yet — call CheckNow first");
    EXPECT_EQ(u->GetStatus().last_error, "");

    u->CheckNow(util::Context::Background());
    ASSERT_EQ(u->GetStatus().last_error, "");
    auto r = u->Install(util::Context::Background());
    ASSERT_FALSE(r);
    const Status s = u->GetStatus();
    EXPECT_NE(s.last_error.find(c.error), std::string::npos) << s.last_error;
    EXPECT_FALSE(s.installing);
    EXPECT_TRUE(f.staging().empty());
    EXPECT_EQ(f.cancelled.load(), 0);
  }
}

TEST(UpdateInstall, HandsOverAndTheHelperSwapsTheProgram) {
  Fixture f;
  TempDir app;
  const fs::path exe = app.Write("korvel", "old program");
  f.server.SetFile("/k.tar.gz", "application/gzip", f.archive);
  f.publish("/latest.json", ManifestJSON("0.9.0", f.url("/k.tar.gz"), testing::Sha256Hex(f.archive)), Signer::Maker);
  // This test's own process does not run that executable: the helper must
  // not wait on it (nor touch it), only swap the file.
  auto u = f.updater(f.url("/latest.json"), true, [&]() -> Result<restore::Relaunch> {
    return restore::Relaunch{true, exe.string(), {"serve"}};
  });
  u->CheckNow(util::Context::Background());
  ASSERT_TRUE(u->GetStatus().update_available) << u->GetStatus().last_error;
  auto r = u->Install(util::Context::Background());
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(f.cancelled.load(), 1);
  EXPECT_TRUE(u->GetStatus().installing);
  // A second request while one is under way changes nothing.
  auto again = u->Install(util::Context::Background());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "an update is already in progress");

  bool done = false;
  for (int i = 0; i < 300 && !done; ++i) {
    done = testing::ReadFile(exe) == std::string("" "ELF new program") && f.staging().empty();
    if (!done) std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(done) << testing::ReadFile(f.data / "korvel-service.log");
  EXPECT_EQ(testing::ReadFile(app / "korvel.previous"), "old program");
  EXPECT_TRUE(fs::status(exe).permissions() == (fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                                  fs::perms::others_read | fs::perms::others_exec));
  EXPECT_NE(testing::ReadFile(f.data / "korvel-service.log").find("update_helper installed"), std::string::npos);
}

}  // namespace
}  // namespace korvel::update
