// The start-up choice of the public address and its clean-up, through the
// real korvel binary with stub tailscale and cloudflared on its PATH.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <boost/json/parse.hpp>

#include "repository/settings_repository.hpp"
#include "stubs.hpp"
#include "support/fresh_db.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Asks the running server which public address it chose. Each failure returns a text holding the
// response body, so the caller's comparison fails and shows what came back.
std::string publicBaseURL(const ServerProcess& srv) {
  HttpClient c(srv.BaseURL());
  auto r = c.Get("/api/v1/auth/pairing-status");
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return "unreadable: " + r.body;
  auto* u = v.as_object().if_contains("public_base_url");
  return u && u->is_string() ? std::string(u->as_string()) : "missing: " + r.body;
}

// Runs one server per case and follows the choice from Tailscale to the quick tunnel to the plain
// local address. A refused serve without KORVEL_CLOUDFLARE goes straight to the local address. The
// last case makes the stub quit at once, so the failure doesn't have to wait for a time limit.
TEST(RemoteStartup, EachModeAndItsFallbacks) {
  TempDir dir;
  const auto bin = WriteStubs(dir);
  const std::string log = (dir / "calls.log").string();
  const std::string path = bin.string() + ":" + getenv("PATH");
  const std::string pidFile = (dir / "cf.pid").string();

  struct Case {
    std::string name;
    std::map<std::string, std::optional<std::string>> env;
    std::string url;  // {port} stands for the server's port
    // logged is searched for in the server's standard output, called in the stub log while the
    // server runs, and calledAfterStop in the same log once it has stopped.
    std::vector<std::string> logged, called, calledAfterStop;
  } cases[] = {
      {"tailscale by default",
       {{"STUB_TS_DNS", "box.tail1234.ts.net."}},
       "https://box.tail1234.ts.net:{port}",
       {"tailscale_detected", "tailscale_serve_enabled"},
       {"tailscale serve --bg --https={port} http://127.0.0.1:{port}"},
       {"tailscale serve --https={port} off"}},
      {"not logged in, quick tunnel",
       {{"STUB_TS_STATE", "NeedsLogin"}, {"KORVEL_CLOUDFLARE", "1"}, {"STUB_CF_URL", "https://calm-river-42.trycloudflare.com"}},
       "https://calm-river-42.trycloudflare.com",
       {"tailscale_not_running", "tailscale_unavailable_falling_back", "cloudflare_tunnel_enabled"},
       {"cloudflared tunnel --url http://127.0.0.1:{port}"},
       {"cloudflared interrupted"}},
      {"serve refused, no tunnel asked",
       {{"STUB_TS_SERVE", "fail"}},
       "http://127.0.0.1:{port}",
       {"tailscale_serve_failed", "tailscale_unavailable_falling_back"},
       {"tailscale serve --bg"},
       {}},
      {"tunnel without an address",
       {{"STUB_TS_STATE", "Stopped"}, {"KORVEL_CLOUDFLARE", "1"}, {"STUB_CF_URL", ""}, {"STUB_CF_QUIT", "1"}},
       "http://127.0.0.1:{port}",
       {"cloudflare_tunnel_failed", "cloudflare_unavailable_falling_back"},
       {"cloudflared tunnel"},
       {}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The stubs append to the log, and cases that start no tunnel write no pid file, so leftovers
    // from the case before would be taken for this one's.
    std::filesystem::remove(log);
    std::filesystem::remove(pidFile);
    ServerProcess::Options o;
    o.env = c.env;
    // Set after the case's own variables are copied in, since that assignment replaces the whole
    // map.
    o.env["PATH"] = path;
    o.env["STUB_LOG"] = log;
    o.env["STUB_CF_PID"] = pidFile;
    o.start_timeout = 60s;
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Failure();
    // The port is known only after Start, so expectations carry a placeholder of six characters.
    // With port 8123, "--https={port}" becomes "--https=8123". Every occurrence is replaced, and
    // the loop ends because digits never form a new placeholder.
    auto withPort = [&](std::string s) {
      for (auto at = s.find("{port}"); at != std::string::npos; at = s.find("{port}"))
        s.replace(at, 6, std::to_string(srv.Port()));
      return s;
    };
    EXPECT_EQ(publicBaseURL(srv), withPort(c.url));
    for (auto& e : c.logged) EXPECT_NE(srv.Stdout().find(e), std::string::npos) << e << "\n" << srv.Stdout();
    for (auto& e : c.called) EXPECT_NE(ReadFile(log).find(withPort(e)), std::string::npos) << e << "\n" << ReadFile(log);
    // Must come before Stop, since the first case expects exactly such an "off" call afterwards.
    EXPECT_EQ(ReadFile(log).find(" off"), std::string::npos) << "nothing unpublished while serving";
    ASSERT_EQ(srv.Stop(), 0);
    for (auto& e : c.calledAfterStop)
      EXPECT_NE(ReadFile(log).find(withPort(e)), std::string::npos) << e << "\n" << ReadFile(log);
    // Only a cloudflared stub started as a tunnel writes this file; its version call exits
    // earlier. Empty content therefore means there is no process to check.
    if (auto pid = ReadFile(pidFile); !pid.empty()) {
      EXPECT_NE(kill(std::stoi(pid), 0), 0) << "tunnel ended with the server";
    }
  }
}

// Both runs use the same stored "off" setting, so the second shows that KORVEL_TAILSCALE overrides
// it.
TEST(RemoteStartup, OffSettingRunsNothingUnlessTheEnvironmentAsks) {
  TempDir dir;
  const auto bin = WriteStubs(dir);
  const std::string log = (dir / "calls.log").string();
  FreshDb data;
  ASSERT_TRUE(repository::SettingsRepository(data.db).SetString(util::Context(), "remote_access", "off"));
  // The test lets go of its own database handle before the servers use the same data folder.
  data.db.reset();

  for (bool forced : {false, true}) {
    SCOPED_TRACE(forced ? "KORVEL_TAILSCALE set" : "setting alone");
    std::filesystem::remove(log);
    ServerProcess::Options o;
    o.data_dir = data.dir.Str();
    // The stubs are on PATH in both runs, so an empty log means that nothing was tried, not that
    // nothing was found.
    o.env = {{"PATH", bin.string() + ":" + getenv("PATH")}, {"STUB_LOG", log}};
    if (forced) o.env["KORVEL_TAILSCALE"] = "1";
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Failure();
    const std::string port = std::to_string(srv.Port());
    EXPECT_EQ(publicBaseURL(srv), forced ? "https://box.tail1234.ts.net:" + port : "http://127.0.0.1:" + port);
    ASSERT_EQ(srv.Stop(), 0);
    // Without the variable not even a version query may reach a stub; with it the log must hold
    // something.
    EXPECT_EQ(ReadFile(log).empty(), !forced) << ReadFile(log);
  }
}

TEST(RemoteStartup, SetupTailscaleExplainsTheDebianWayWhenMissing) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root, as the command does";
  TempDir dir;
  const auto bin = WriteStubs(dir);
  // With tailscale found, the command succeeds and prints nothing on either stream.
  auto present = RunKorvel({"setup-tailscale"}, {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"STUB_LOG", (dir / "log").string()}});
  EXPECT_EQ(present.status, 0) << present.err;
  EXPECT_EQ(present.out + present.err, "");

  // No stub can run with this PATH, so no log file is passed.
  auto missing = RunKorvel({"setup-tailscale"}, {{"PATH", (dir / "nothing").string() + ":/usr/bin:/bin"}});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, "");
  // Each text is looked for on its own, so other output may stand between them. The French message
  // is matched to the byte, including its line end.
  for (auto line : {"warning: couldn't set up Tailscale automatically:", "sudo apt-get install tailscale",
                    "error: Tailscale n'est pas installé\n"})
    EXPECT_NE(missing.err.find(line), std::string::npos) << line << "\n" << missing.err;
}

}  // namespace
}  // namespace korvel::testing
