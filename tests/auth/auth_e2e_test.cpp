// Pairing and sessions through the real korvel binary on 127.0.0.1.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

#include "auth/cookie.hpp"
#include "config/config.hpp"
#include "console_qr.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"

namespace korvel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

json::object obj(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  return !ec && v.is_object() ? v.as_object() : json::object{};
}
std::string str(const json::object& o, std::string_view key) {
  auto* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->as_string()) : "";
}

const char* kRevokedMessage = "Session invalide ou expirée — réassocie cet appareil";

TEST(AuthE2E, FirstStartConsoleQRDecodesToTheLinkThatPairs) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  ASSERT_TRUE(srv.WaitForStdout("single use", 10s)) << srv.Stdout();
  std::string out = srv.Stdout();

  const std::string prefix = srv.BaseURL() + "/pair?t=";
  auto at = out.find(prefix);
  ASSERT_NE(at, std::string::npos) << out;
  const std::string link = out.substr(at, prefix.size() + 43);
  const std::string token = link.substr(prefix.size());

  TempDir dir;
  auto img = (dir / "console-qr.pgm").string();
  ASSERT_TRUE(WriteConsoleQRImage(out, img));
  EXPECT_EQ(ZbarDecode(img), link);

  // The log line names the page, never the token.
  auto logAt = out.find("pairing_required");
  ASSERT_NE(logAt, std::string::npos);
  std::string logLine = out.substr(logAt, out.find('\n', logAt) - logAt);
  EXPECT_NE(logLine.find(srv.BaseURL() + "/pair"), std::string::npos) << logLine;
  EXPECT_EQ(logLine.find(token), std::string::npos) << logLine;
  EXPECT_EQ(out.find(token), out.rfind(token)) << "the token appears once: in the printed link";

  HttpClient phone(srv.BaseURL());
  auto paired = PostPair(phone, token, "Téléphone");
  EXPECT_EQ(paired.status, 200) << paired.body;
}

// Tailscale Serve and the quick tunnel hand requests over from a loopback peer:
// they never count as this computer, and each remote client has its own
// pairing budget, apart from the owner's.
TEST(AuthE2E, TunnelledRequestsAreNotLocalAndAreLimitedByTheirForwardedAddress) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  HttpClient c(srv.BaseURL());
  const HeaderList tunnel = {{"Host", "xyz.trycloudflare.com"}, {"Cf-Connecting-Ip", "198.51.100.23"}};

  auto remote = c.Get("/api/v1/auth/pairing-status", tunnel);
  ASSERT_EQ(remote.status, 200);
  EXPECT_EQ(remote.body, "{\"paired\":false,\"local\":false}\n");
  auto here = obj(c.Get("/api/v1/auth/pairing-status", {{"Host", "127.0.0.1:" + std::to_string(srv.Port())}}));
  EXPECT_EQ(here["local"], true);
  EXPECT_EQ(str(here, "token").size(), 43u);

  auto attempt = [&](const HeaderList& h) { return c.Post("/api/v1/auth/pair", R"({"token":"wrong"})", h).status; };
  for (int i = 0; i < 10; ++i) ASSERT_NE(attempt(tunnel), 429) << "attempt " << i + 1;
  EXPECT_EQ(attempt(tunnel), 429);
  // Another client through the same tunnel, and this computer, still have theirs.
  EXPECT_NE(attempt({{"Host", "xyz.trycloudflare.com"}, {"Cf-Connecting-Ip", "203.0.113.50"}}), 429);
  EXPECT_NE(attempt({}), 429);
}

TEST(AuthE2E, PairMeInviteListAndRevoke) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  const std::string base = srv.BaseURL();

  // A fresh data folder: the local screen is offered a token; a proxied request is not.
  HttpClient owner(base);
  auto status = owner.Get("/api/v1/auth/pairing-status");
  ASSERT_EQ(status.status, 200);
  auto sb = obj(status);
  EXPECT_EQ(sb["paired"], false);
  EXPECT_EQ(sb["local"], true);
  const std::string token = str(sb, "token");
  ASSERT_EQ(token.size(), 43u);
  auto proxied = owner.Get("/api/v1/auth/pairing-status", {{"X-Forwarded-For", "203.0.113.4"}});
  EXPECT_EQ(proxied.body, "{\"paired\":false,\"local\":false}\n");

  // A POST from another origin is refused before pairing is even looked at.
  auto foreign = owner.Post("/api/v1/auth/pair", R"({"token":")" + token + R"("})",
                            {{"Origin", "http://127.0.0.1:" + std::to_string(srv.Port() + 1)}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_EQ(str(obj(foreign)["error"].as_object(), "code"), "invalid_origin");

  auto pair = owner.Post("/api/v1/auth/pair", R"({"token":")" + token + R"(","device_name":"PC"})", {{"Origin", base}});
  ASSERT_EQ(pair.status, 200) << pair.body;
  auto cookies = pair.HeaderAll("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  const std::string& c = cookies[0];
  EXPECT_EQ(c.rfind(auth::SessionCookieName() + "=", 0), 0u) << c;
  for (auto attr : {"; HttpOnly", "; SameSite=Lax", "; Path=/", "; Max-Age=31536000"})
    EXPECT_NE(c.find(attr), std::string::npos) << attr << " in " << c;
  EXPECT_EQ(c.find("Secure"), std::string::npos);
  ASSERT_TRUE(owner.Cookie(auth::SessionCookieName()));

  auto me = owner.Get("/api/v1/auth/me");
  ASSERT_EQ(me.status, 200);
  auto ownerDevice = obj(me)["device"].as_object();
  EXPECT_EQ(str(ownerDevice, "name"), "PC");
  EXPECT_EQ(owner.Get("/api/v1/auth/pairing-status").body, "{\"paired\":true}\n");

  // The owner invites a tablet, whose user types the code in lower case without the dash.
  auto invite = owner.Post("/api/v1/auth/pairing-code", "");
  ASSERT_EQ(invite.status, 200) << invite.body;
  std::string code = str(obj(invite), "code");
  ASSERT_EQ(code.size(), 9u);
  std::string typed;
  for (char ch : code)
    if (ch != '-') typed += static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  HttpClient tablet(base);
  auto tabletPair = PostPair(tablet, typed, "Tablette");
  ASSERT_EQ(tabletPair.status, 200) << tabletPair.body;
  auto tabletID = obj(tabletPair)["device"].as_object()["id"].as_int64();

  auto list = owner.Get("/api/v1/devices");
  ASSERT_EQ(list.status, 200);
  auto devices = obj(list)["devices"].as_array();
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(str(devices[0].as_object(), "name"), "PC");
  EXPECT_EQ(str(devices[1].as_object(), "name"), "Tablette");

  EXPECT_EQ(owner.Delete("/api/v1/devices/" + std::to_string(tabletID)).status, 204);
  auto revoked = tablet.Get("/api/v1/auth/me");
  EXPECT_EQ(revoked.status, 401);
  EXPECT_EQ(str(obj(revoked)["error"].as_object(), "message"), kRevokedMessage);
  EXPECT_EQ(obj(owner.Get("/api/v1/devices"))["devices"].as_array().size(), 1u);

  // Revoking itself: the owner's next request is refused, and with no active
  // device left the local screen is offered a token again.
  EXPECT_EQ(owner.Delete("/api/v1/devices/" + std::to_string(ownerDevice["id"].as_int64())).status, 204);
  EXPECT_EQ(owner.Get("/api/v1/devices").status, 401);
  HttpClient again(base);
  EXPECT_EQ(str(obj(again.Get("/api/v1/auth/pairing-status")), "token").size(), 43u);

  // And the console prompt comes back at the next start.
  ASSERT_EQ(srv.Stop(), 0);
  ServerProcess::Options o;
  o.data_dir = srv.DataDir();
  ServerProcess restarted(o);
  ASSERT_TRUE(restarted.Start()) << restarted.Failure();
  EXPECT_TRUE(restarted.WaitForStdout("No paired device yet", 10s)) << restarted.Stdout();
}

TEST(AuthE2E, LogoutAndState) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto c = PairFirstClient(srv.BaseURL(), "Liseuse");
  EXPECT_EQ(c.Get("/api/v1/auth/state").body, "{\"authenticated\":true}\n");
  auto out = c.Post("/api/v1/auth/logout", "");
  EXPECT_EQ(out.status, 204);
  auto cleared = out.HeaderAll("Set-Cookie");
  ASSERT_EQ(cleared.size(), 1u);
  EXPECT_EQ(cleared[0].rfind(auth::SessionCookieName() + "=;", 0), 0u) << cleared[0];
  EXPECT_NE(cleared[0].find("Max-Age=0"), std::string::npos);
  EXPECT_EQ(c.Get("/api/v1/auth/state").body, "{\"authenticated\":false}\n");
  auto me = c.Get("/api/v1/auth/me");
  EXPECT_EQ(me.status, 401);
  EXPECT_EQ(str(obj(me)["error"].as_object(), "message"), "Cet appareil n'est pas encore associé");
}

TEST(AuthE2E, EleventhAttemptIsRateLimited) {
  // Bound to every interface, so that a request can also come from a peer that
  // is not loopback when this machine has a LAN address.
  ServerProcess::Options o;
  o.env["KORVEL_HOST"] = "0.0.0.0";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto lan = config::FirstLANIPv4();

  HttpClient c(srv.BaseURL());
  for (int i = 1; i <= 10; ++i) EXPECT_EQ(PostPair(c, "WRONG-CODE", "").status, 401) << "attempt " << i;
  auto eleventh = PostPair(c, "WRONG-CODE", "");
  EXPECT_EQ(eleventh.status, 429);
  EXPECT_EQ(eleventh.body,
            "{\"error\":{\"code\":\"rate_limited\",\"message\":\"Too many pairing attempts, try again later\"}}\n");

  // Behind a local proxy that names the client, each client has its own budget.
  auto proxied = c.Post("/api/v1/auth/pair", R"({"token":"WRONG"})", {{"X-Forwarded-For", "198.51.100.7"}});
  EXPECT_EQ(proxied.status, 401);

  if (!lan) GTEST_SKIP() << "no LAN address: the non-loopback peer case needs one";
  // From any other peer the address headers are ignored: changing them every
  // time does not buy new attempts.
  HttpClient remote("http://" + *lan + ":" + std::to_string(srv.Port()));
  for (int i = 1; i <= 10; ++i) {
    auto r =
        remote.Post("/api/v1/auth/pair", R"({"token":"WRONG"})", {{"True-Client-IP", "192.0.2." + std::to_string(i)}});
    EXPECT_EQ(r.status, 401) << "attempt " << i;
  }
  EXPECT_EQ(remote.Post("/api/v1/auth/pair", R"({"token":"WRONG"})", {{"True-Client-IP", "192.0.2.77"}}).status, 429);
  // That peer is not local either, whatever it claims.
  auto status = remote.Get("/api/v1/auth/pairing-status", {{"True-Client-IP", "127.0.0.1"}});
  EXPECT_EQ(status.body, "{\"paired\":false,\"local\":false}\n");
}

// A client behind a local proxy controls every address header but the entry
// the proxy appends last: changing the others buys no attempts. Fresh
// proxy-added addresses do, each its own budget, until the ceiling for all.
TEST(AuthE2E, PairingLimitIgnoresClientChosenAddressesAndHasACeiling) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  HttpClient c(srv.BaseURL());
  const std::string kLimited =
      "{\"error\":{\"code\":\"rate_limited\",\"message\":\"Too many pairing attempts, try again later\"}}\n";
  auto pair = [&](std::vector<std::pair<std::string, std::string>> headers) {
    return c.Post("/api/v1/auth/pair", R"({"token":"WRONG"})", headers);
  };
  int n = 0;  // a new made-up address per attempt
  auto fresh = [&] {
    ++n;
    return "192.0.2." + std::to_string(n % 250 + 1);
  };

  struct Case {
    const char* name;
    std::function<std::vector<std::pair<std::string, std::string>>()> headers;
  };
  const Case cases[] = {
      {"random X-Real-IP and True-Client-IP (key: the peer)",
       [&] {
         return std::vector<std::pair<std::string, std::string>>{{"X-Real-IP", fresh()}, {"True-Client-IP", fresh()}};
       }},
      {"random first X-Forwarded-For entries (key: the last one)",
       [&] {
         return std::vector<std::pair<std::string, std::string>>{
             {"X-Forwarded-For", fresh() + ", " + fresh() + ", 203.0.113.50"}};
       }},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    for (int i = 1; i <= 10; ++i) EXPECT_EQ(pair(cs.headers()).status, 401) << "attempt " << i;
    for (int i = 0; i < 5; ++i) {
      auto r = pair(cs.headers());
      EXPECT_EQ(r.status, 429);
      EXPECT_EQ(r.body, kLimited);
    }
  }
  // 20 attempts so far; distinct proxy-added addresses get 100 more, then the
  // ceiling of 120 a minute holds whatever the address.
  auto address = [](int i) { return "198.51." + std::to_string(100 + i / 200) + "." + std::to_string(i % 200 + 1); };
  for (int i = 1; i <= 100; ++i) EXPECT_EQ(pair({{"X-Forwarded-For", address(i)}}).status, 401) << i;
  for (int i = 101; i <= 130; ++i) {
    auto r = pair({{"X-Forwarded-For", address(i)}});
    EXPECT_EQ(r.status, 429) << i;
    EXPECT_EQ(r.body, kLimited);
  }
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(AuthE2E, TwentyConcurrentPairingsWithOneTokenGiveOneDevice) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  HttpClient probe(srv.BaseURL());
  const std::string token = str(obj(probe.Get("/api/v1/auth/pairing-status")), "token");
  ASSERT_EQ(token.size(), 43u);

  std::atomic<int> ok{0}, refused{0}, other{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  std::vector<std::unique_ptr<HttpClient>> clients;
  for (int i = 0; i < 20; ++i) clients.push_back(std::make_unique<HttpClient>(srv.BaseURL()));
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&, i] {
      ++ready;
      while (ready.load() < 20) std::this_thread::yield();
      // Each as if through a local proxy from its own address: the pairing
      // limit of 10 per address must not be what stops them.
      auto r = clients[i]->Post("/api/v1/auth/pair", R"({"token":")" + token + R"("})",
                                {{"X-Forwarded-For", "198.51.100." + std::to_string(i + 1)}});
      if (r.status == 200)
        ++ok;
      else if (r.status == 401)
        ++refused;
      else
        ++other;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(refused.load(), 19);
  EXPECT_EQ(other.load(), 0);

  for (auto& c : clients) {
    if (!c->Cookie(auth::SessionCookieName())) continue;
    auto list = c->Get("/api/v1/devices");
    ASSERT_EQ(list.status, 200);
    EXPECT_EQ(obj(list)["devices"].as_array().size(), 1u) << "no orphan devices from the losers";
  }
}

}  // namespace
}  // namespace korvel::testing
