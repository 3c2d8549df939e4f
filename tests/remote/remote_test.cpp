// The remote package against stub tailscale and cloudflared programs.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "api/handlers/remote_access_handler.hpp"
#include "remote/output.hpp"
#include "remote/quick_tunnel.hpp"
#include "remote/tailscale.hpp"
#include "stubs.hpp"
#include "support/temp_dir.hpp"

namespace korvel::remote {
namespace {

using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;

// Sets environment variables for one test and puts the old values back.
class Env {
 public:
  void Set(const char* name, const std::string& value) {
    // Only the first Set of a name saves the old value, so a test may change a variable many times
    // and still get back what was there before it began. An empty optional records that the
    // variable was unset, which the destructor restores with unsetenv rather than with an empty
    // value.
    if (!saved_.contains(name)) {
      const char* old = getenv(name);
      saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    setenv(name, value.c_str(), 1);
  }
  ~Env() {
    for (auto& [k, v] : saved_)
      if (v) setenv(k.c_str(), v->c_str(), 1);
      else unsetenv(k.c_str());
  }

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

// Puts the stub programs first on PATH and gives each test its own call log. The stubs inherit
// this process's environment, so a test steers them through env. Members are destroyed in reverse
// order, so the environment is restored before dir goes.
class RemoteStubs : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = testing::WriteStubs(dir);
    log = (dir / "calls.log").string();
    // The old PATH stays behind the stubs because the cloudflared stub itself runs sleep.
    env.Set("PATH", bin.string() + ":" + getenv("PATH"));
    env.Set("STUB_LOG", log);
  }
  std::string calls() const { return ReadFile(log); }

  TempDir dir;
  std::filesystem::path bin;
  std::string log;
  Env env;
  util::Context ctx;
};

// Pins down what counts as a tunnel address: https, one non-empty lower-case label, then the
// domain and nothing that continues the host name. A path or a sentence's final dot is left out of
// the result, while "trycloudflare.community" and a further ".evil.example" reject the match. When
// nothing fits, the result is empty.
TEST(RemoteOutput, TunnelAddressIsTheFirstOneUnderTheDomain) {
  struct Case {
    std::string_view text, url;
  } cases[] = {
      {"INF |  https://calm-river-42.trycloudflare.com   |", "https://calm-river-42.trycloudflare.com"},
      {"https://a.trycloudflare.com then https://b.trycloudflare.com", "https://a.trycloudflare.com"},
      {"see https://api.trycloudflare.com/docs\nhttps://x-1.trycloudflare.com", "https://api.trycloudflare.com"},
      {"at https://ok.trycloudflare.com.", "https://ok.trycloudflare.com"},
      {"https://Upper.trycloudflare.com", ""},
      {"https://a.b.trycloudflare.com", ""},
      {"https://x.trycloudflare.com.evil.example", ""},
      {"https://x.trycloudflare.community", ""},
      {"http://x.trycloudflare.com", ""},
      {"https://.trycloudflare.com", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(FindTunnelURL(c.text, kQuickTunnelDomain), c.url) << c.text;
}

// A missing Self still parses and leaves the name empty, but JSON that isn't an object, such as
// "[]", is an error just like text that isn't JSON.
TEST(RemoteOutput, StatusJSONGivesStateAndNameWithoutTrailingDot) {
  struct Case {
    std::string_view json;
    bool ok, running;
    std::string_view dns;
  } cases[] = {
      {R"({"BackendState":"Running","Self":{"DNSName":"box.tail1.ts.net."}})", true, true, "box.tail1.ts.net"},
      {R"({"BackendState":"NeedsLogin","Self":{"DNSName":""}})", true, false, ""},
      {R"({"BackendState":"Stopped"})", true, false, ""},
      {R"({"BackendState":"Running","Self":{"DNSName":"plain.example"}})", true, true, "plain.example"},
      {"not json", false, false, ""},
      {"[]", false, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto s = ParseTailscaleStatus(c.json);
    ASSERT_EQ(s.has_value(), c.ok);
    if (!c.ok) {
      // rfind with position 0 can match only at the start, so this checks the prefix and leaves
      // the parser's own wording open.
      EXPECT_EQ(s.error().message.rfind("parse tailscale status: ", 0), 0u) << s.error().message;
      continue;
    }
    EXPECT_EQ(s->Running, c.running);
    EXPECT_EQ(s->DNSName, c.dns);
  }
}

TEST_F(RemoteStubs, TailscaleDetectStatusPublishAndUnpublish) {
  auto info = DetectTailscale(ctx);
  EXPECT_TRUE(info.Installed);
  // The stub prints a second line with a commit; only the first line is the version.
  EXPECT_EQ(info.Version, "1.76.1");

  auto url = ServeLocalPort(ctx, 8787, 8787);
  ASSERT_TRUE(url) << url.error().message;
  EXPECT_EQ(*url, "https://box.tail1234.ts.net:8787");
  // The public port comes first and the local port second. 443 is the default for https, so the
  // address carries no port, unlike 8787 above.
  auto standard = ServeLocalPort(ctx, 443, 9000);
  ASSERT_TRUE(standard);
  EXPECT_EQ(*standard, "https://box.tail1234.ts.net");
  ASSERT_TRUE(StopServe(ctx, 8787));
  // The whole log is compared, which fixes the order too: publishing comes first, then status is
  // asked for the DNS name.
  EXPECT_EQ(calls(),
            "tailscale version\n"
            "tailscale serve --bg --https=8787 http://127.0.0.1:8787\n"
            "tailscale status --json\n"
            "tailscale serve --bg --https=443 http://127.0.0.1:9000\n"
            "tailscale status --json\n"
            "tailscale serve --https=8787 off\n");

  // The stub replaces this variable with its default only when it is unset, so an empty value
  // really reports an empty name.
  env.Set("STUB_TS_DNS", "");
  auto nameless = ServeLocalPort(ctx, 8787, 8787);
  ASSERT_FALSE(nameless);
  EXPECT_EQ(nameless.error().message, "tailscale did not report a DNS name");

  // The DNS name is still empty here, yet the serve error is the one returned, because serve runs
  // before the name is read.
  env.Set("STUB_TS_SERVE", "fail");
  auto refused = ServeLocalPort(ctx, 8787, 8787);
  ASSERT_FALSE(refused);
  // What tailscale said on its standard error ends the text, trimmed.
  EXPECT_EQ(refused.error().message,
            "tailscale serve: tailscale serve --bg --https=8787 http://127.0.0.1:8787: exit status 1 (serve: "
            "permission denied)");

  // The stub folder is off PATH now. The check expects neither real program in /usr/bin or /bin.
  env.Set("PATH", (dir / "nothing").string() + ":/usr/bin:/bin");
  EXPECT_FALSE(DetectTailscale(ctx).Installed);
  EXPECT_FALSE(DetectCloudflared(ctx).Installed);
}

TEST_F(RemoteStubs, QuickTunnelAddressFromStderrAndProcessEndsWithTheContext) {
  auto info = DetectCloudflared(ctx);
  ASSERT_TRUE(info.Installed);
  EXPECT_EQ(info.Path, (bin / "cloudflared").string());
  EXPECT_EQ(info.Version, "cloudflared version 2024.8.2 (built 2024-08-01)");

  const std::string pidFile = (dir / "cf.pid").string();
  env.Set("STUB_CF_URL", "https://calm-river-42.trycloudflare.com");
  env.Set("STUB_CF_PID", pidFile);
  // A child context, so the test can end the tunnel's lifetime while ctx stays alive.
  auto app = ctx.WithCancel();
  auto tunnel = StartQuickTunnel(ctx, app, info.Path, 8787);
  ASSERT_TRUE(tunnel) << tunnel.error().message;
  // The stub prints a second address under the same domain; the first must win.
  EXPECT_EQ((*tunnel)->URL(), "https://calm-river-42.trycloudflare.com");
  EXPECT_NE(calls().find("cloudflared tunnel --url http://127.0.0.1:8787\n"), std::string::npos) << calls();
  // The stub writes its pid before it prints the address, so the file is complete once the tunnel
  // has started.
  const pid_t pid = std::stoi(ReadFile(pidFile));
  // Signal 0 is not delivered; it only tells whether the process exists.
  EXPECT_EQ(kill(pid, 0), 0);

  // The application context ends: the tunnel is interrupted (not killed) and goes away.
  app.Cancel();
  // The stub's trap writes this line, and the shell runs it only after its current short sleep, so
  // the test has to poll. SIGKILL can't be trapped and would leave no line.
  auto until = std::chrono::steady_clock::now() + 20s;
  while (calls().find("cloudflared interrupted") == std::string::npos && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(10ms);
  EXPECT_NE(calls().find("cloudflared interrupted"), std::string::npos) << calls();
  (*tunnel)->Stop();
  // An exited child that nobody has waited for would still answer signal 0, so this also proves
  // that the process was reaped.
  EXPECT_NE(kill(pid, 0), 0);
}

TEST_F(RemoteStubs, QuickTunnelWithoutAnAddressIsKilledAndFails) {
  const std::string pidFile = (dir / "cf.pid").string();
  // With no address to print, the stub loops forever, and only the limit can end the wait. Its
  // line naming the bare domain must not pass for an address.
  env.Set("STUB_CF_URL", "");
  env.Set("STUB_CF_PID", pidFile);
  // A short limit here: the wait itself is what is tested, not its length.
  auto tunnel = StartQuickTunnel(ctx, ctx, (bin / "cloudflared").string(), 8787, 1s);
  ASSERT_FALSE(tunnel);
  EXPECT_EQ(tunnel.error().message, "cloudflared did not report a tunnel URL within 1s");
  EXPECT_NE(kill(std::stoi(ReadFile(pidFile)), 0), 0) << "the process is gone";
}

// Compares whole response bodies, so field order and left-out fields count: version is absent when
// nothing is installed, and dns_name is absent without a login even though the stub still reports
// one. The last case shows that a LAN address is ready regardless of the Tailscale state, whereas
// a loopback address is not.
TEST_F(RemoteStubs, StatusStatesRunTheCommandLineAfresh) {
  struct Case {
    std::string name, backend, url, body;
    bool installed = true;
  } cases[] = {
      {"not installed", "Running", "http://127.0.0.1:8787",
       R"({"ready":false,"state":"not_installed","installed":false,"logged_in":false,"public_url":"http://127.0.0.1:8787","can_launch_app":true})",
       false},
      {"not logged in", "NeedsLogin", "http://127.0.0.1:8787",
       R"({"ready":false,"state":"not_logged_in","installed":true,"version":"1.76.1","logged_in":false,"public_url":"http://127.0.0.1:8787","can_launch_app":true})"},
      {"logged in, not published", "Running", "http://127.0.0.1:8787",
       R"({"ready":false,"state":"no_serve","installed":true,"version":"1.76.1","logged_in":true,"dns_name":"box.tail1234.ts.net","public_url":"http://127.0.0.1:8787","can_launch_app":true})"},
      {"ready", "Running", "https://box.tail1234.ts.net:8787",
       R"({"ready":true,"state":"ready","installed":true,"version":"1.76.1","logged_in":true,"dns_name":"box.tail1234.ts.net","public_url":"https://box.tail1234.ts.net:8787","can_launch_app":true})"},
      {"lan address without tailscale login", "Stopped", "http://192.168.1.20:8787",
       R"({"ready":true,"state":"not_logged_in","installed":true,"version":"1.76.1","logged_in":false,"public_url":"http://192.168.1.20:8787","can_launch_app":true})"},
  };
  // Copied before the loop, because the first case replaces PATH and the later ones need the stubs
  // back.
  const std::string withStubs = getenv("PATH");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    env.Set("PATH", c.installed ? withStubs : (dir / "nothing").string() + ":/usr/bin:/bin");
    env.Set("STUB_TS_STATE", c.backend);
    handlers::RemoteAccessHandler h(c.url);
    http::Request r;
    auto res = h.Status(r);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, c.body + "\n");
  }
}

}  // namespace
}  // namespace korvel::remote
