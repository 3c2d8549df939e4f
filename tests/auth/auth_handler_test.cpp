// The auth and device handlers called directly, with a clock the tests move
// and requests shaped like the ones the router hands over.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "api/handlers/auth_handler.hpp"
#include "api/handlers/device_handler.hpp"
#include "auth/cookie.hpp"
#include "auth/guards.hpp"
#include "database/time.hpp"
#include "support/fresh_db.hpp"

namespace korvel::handlers {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
const util::Context ctx;

// A request that passes for local: loopback peer, loopback Host and no forwarding header. Tests
// then change one property at a time. remote_addr and peer_addr start out equal, so a test that
// needs them to differ must set one itself.
http::Request local(std::string method = "GET") {
  http::Request r;
  r.method = std::move(method);
  r.remote_addr = r.peer_addr = "127.0.0.1:51000";
  r.headers.Add("Host", "127.0.0.1:8787");
  return r;
}

// Parsing throws on invalid JSON or on a root that is not an object, so a malformed answer fails
// the test by exception.
json::object body(const http::Response& res) { return json::parse(res.body).as_object(); }

// Members are built in declaration order and each uses the ones above it: the repositories need
// the database, the manager needs the repositories and the clock, the handlers need the manager.
// Both handlers share one manager and one database, so what a test does through one is visible
// through the other.
class AuthHandlerTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(std::chrono::system_clock::now());
  repository::DeviceRepository devices{f.db};
  std::shared_ptr<auth::Manager> m = std::make_shared<auth::Manager>(repository::SessionRepository(f.db), devices,
                                                                     repository::PairingRepository(f.db), clock);
  AuthHandler h{m, devices, "http://192.168.1.20:8787"};
  DeviceHandler dh{m, devices};

  // Returns an empty string when the body has no token key, which lets callers test "no token
  // offered" directly. The status check is an EXPECT because gtest's ASSERT macros cannot be used
  // in a function that returns a value.
  std::string statusToken(http::Request r) {
    auto res = h.PairingStatus(r);
    EXPECT_EQ(res.status, 200);
    auto b = body(res);
    return b.contains("token") ? std::string(b["token"].as_string()) : "";
  }
};

TEST_F(AuthHandlerTest, LocalStatusOffersTheSharedToken) {
  auto r = local();
  auto res = h.PairingStatus(r);
  ASSERT_EQ(res.status, 200);
  auto b = body(res);
  EXPECT_EQ(b["paired"], false);
  EXPECT_EQ(b["local"], true);
  EXPECT_EQ(b["token"].as_string().size(), 43u);
  // The clock has not moved since the token was issued, so the full ten minutes are left: 10 x 60
  // = 600.
  EXPECT_EQ(b["expires_in_seconds"].as_int64(), 600);
  EXPECT_EQ(b["public_base_url"], "http://192.168.1.20:8787");
  EXPECT_EQ(b["remote_reachable"], true);
  // Key order as the web reader reads it.
  EXPECT_EQ(res.body.find(R"({"paired":false,"local":true,"token":)"), 0u) << res.body;

  std::string first(b["token"].as_string());
  clock->Advance(10s);
  EXPECT_EQ(statusToken(local()), first) << "every local screen shows the same token";
  // 10 s and 9:19 add up to 569 s, which leaves 31 s of the 600: just enough to keep offering the
  // same token.
  clock->Advance(9min + 19s);  // 9:29 after issue: still more than 30 s left
  EXPECT_EQ(statusToken(local()), first);
  // 585 s have now passed and 15 s are left, so status must issue a new token rather than show one
  // about to expire.
  clock->Advance(16s);  // 9:45 after issue
  std::string second = statusToken(local());
  EXPECT_NE(second, first);
  EXPECT_FALSE(second.empty());
}

// Every case breaks the local rule in some way and must get the bare answer. A forwarding header
// counts by its presence: "real ip" carries a loopback address and "empty forwarding header"
// carries nothing, yet both are refused.
TEST_F(AuthHandlerTest, StatusOffersNoTokenToAnythingNotPlainlyLocal) {
  struct Case {
    std::string name, peer, header, value, host;
  };
  const Case cases[] = {
      {"forwarded for", "127.0.0.1:1", "X-Forwarded-For", "203.0.113.9", "127.0.0.1:8787"},
      {"real ip", "127.0.0.1:1", "X-Real-Ip", "127.0.0.1", "127.0.0.1:8787"},
      {"cloudflare", "127.0.0.1:1", "Cf-Connecting-Ip", "203.0.113.9", "127.0.0.1:8787"},
      {"tailscale", "127.0.0.1:1", "Tailscale-User-Login", "me@example.com", "127.0.0.1:8787"},
      {"forwarded", "127.0.0.1:1", "Forwarded", "for=203.0.113.9", "127.0.0.1:8787"},
      {"lan peer", "192.168.1.30:5000", "", "", "192.168.1.20:8787"},
      {"lan peer claiming loopback", "192.168.1.30:5000", "True-Client-IP", "127.0.0.1", "127.0.0.1:8787"},
      {"rebound dns name", "127.0.0.1:1", "", "", "evil.example:8787"},
      {"no host", "127.0.0.1:1", "", "", ""},
      {"quick tunnel", "127.0.0.1:1", "Cf-Connecting-Ip", "203.0.113.9", "xyz.trycloudflare.com"},
      {"empty forwarding header", "127.0.0.1:1", "X-Forwarded-For", "", "127.0.0.1:8787"},
      {"tailscale serve host", "[::1]:1", "X-Forwarded-Host", "pc.tail1234.ts.net", "127.0.0.1:8787"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    r.method = "GET";
    r.peer_addr = c.peer;
    r.remote_addr = c.header == "True-Client-IP" ? c.value : c.peer;  // as if a router had believed it
    // The test is on the header's name, not its value, so that a header with an empty value is
    // still sent.
    if (!c.header.empty()) r.headers.Add(c.header, c.value);
    if (!c.host.empty()) r.headers.Add("Host", c.host);
    auto res = h.PairingStatus(r);
    EXPECT_EQ(res.status, 200);
    // The whole body is compared, so one extra key such as token or public_base_url would fail the
    // case.
    EXPECT_EQ(res.body, "{\"paired\":false,\"local\":false}\n");
  }
  // The accepted counterpart: loopback names with or without a port. Set replaces the Host that
  // local() added, where Add could leave two.
  for (auto host : {"localhost:8787", "[::1]:8787", "127.0.0.1"}) {
    auto r = local();
    r.headers.Set("Host", host);
    EXPECT_FALSE(statusToken(r).empty()) << host;
  }
  auto v6 = local();
  v6.peer_addr = "[::1]:6000";
  EXPECT_FALSE(statusToken(v6).empty());
}

// Follows one token from status through pairing to a second, refused use; the same request object
// is sent both times.
TEST_F(AuthHandlerTest, PairSetsTheCookieAndStatusTurnsPaired) {
  auto token = statusToken(local());
  auto r = local("POST");
  r.body = R"({"token":")" + token + R"(","device_name":"Tablette"})";
  auto res = h.Pair(r);
  ASSERT_EQ(res.status, 200) << res.body;
  auto b = body(res);
  auto d = b["device"].as_object();
  EXPECT_EQ(d["name"], "Tablette");
  EXPECT_EQ(res.body.find(R"({"device":{"id":)"), 0u);
  EXPECT_NE(res.body.find(R"(,"name":"Tablette","created_at":")"), std::string::npos);
  EXPECT_TRUE(d.contains("last_seen_at"));
  // The four keys are id, name, created_at and last_seen_at; a fifth would mean the answer exposes
  // more of the device than intended here.
  EXPECT_EQ(d.size(), 4u);
  auto cookie = std::string(res.headers.Get("Set-Cookie"));
  // rfind with position 0 can only match at the start, so this is a prefix test.
  EXPECT_EQ(cookie.rfind(auth::SessionCookieName() + "=", 0), 0u);
  // 31536000 s is 365 days of 86400 s, the same year the manager tests expect of a session's
  // expiry.
  EXPECT_NE(cookie.find("; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax"), std::string::npos) << cookie;

  // Paired: everyone, local or not, now reads just that.
  for (auto peer : {"127.0.0.1:1", "192.168.1.30:2"}) {
    // Only the peer changes. The first one is still plainly local, yet no longer gets a token once
    // a device is paired.
    auto s = local();
    s.peer_addr = peer;
    EXPECT_EQ(h.PairingStatus(s).body, "{\"paired\":true}\n");
  }

  // The same token again fails like any bad one.
  auto again = h.Pair(r);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.body,
            "{\"error\":{\"code\":\"invalid_pairing_token\",\"message\":\"Code d'association invalide, expiré ou "
            "déjà utilisé\"}}\n");
}

// Empty, unparsable, wrongly shaped, blank, missing and non-string tokens share one 400 answer. A
// well-formed token that is merely wrong gets 401 instead, as the other tests show.
TEST_F(AuthHandlerTest, MalformedPairBodies) {
  for (auto b : {"", "not json", "[]", R"({"token":""})", R"({"device_name":"x"})", R"({"token":7})"}) {
    auto r = local("POST");
    r.body = b;
    auto res = h.Pair(r);
    EXPECT_EQ(res.status, 400) << b;
    EXPECT_EQ(res.body, "{\"error\":{\"code\":\"invalid_body\",\"message\":\"Code d'association manquant\"}}\n");
  }
}

// Takes one session through its life, so the order matters: logout comes last because every
// earlier step needs the session alive.
TEST_F(AuthHandlerTest, SessionEndpoints) {
  auto token = statusToken(local());
  auto pr = local("POST");
  // No device_name is sent, which is why Me later reports the default name "Nouvel appareil".
  pr.body = R"({"token":")" + token + R"("})";
  auto paired = h.Pair(pr);
  ASSERT_EQ(paired.status, 200);
  auto set = std::string(paired.headers.Get("Set-Cookie"));
  // The cookie starts with name=token, so the 43 characters after the first '=' are the raw token,
  // without the attributes that follow.
  std::string raw = set.substr(set.find('=') + 1, 43);
  // Builds a fresh request each time with the same raw token, also after logout, where the cookie
  // must no longer work.
  auto withCookie = [&](std::string method) {
    auto r = local(std::move(method));
    r.headers.Add("Cookie", auth::SessionCookieName() + "=" + raw);
    return r;
  };

  auto st = withCookie("GET");
  EXPECT_EQ(h.State(st).body, "{\"authenticated\":true}\n");
  auto anon = local();
  EXPECT_EQ(h.State(anon).body, "{\"authenticated\":false}\n");

  // Me needs the device the session guard attaches.
  auto me = withCookie("GET");
  // The cookie is valid, but Me called directly looks only for an attached device and so answers
  // 401.
  EXPECT_EQ(h.Me(me).status, 401);
  EXPECT_NE(h.Me(me).body.find("Session expirée — reconnecte cet appareil"), std::string::npos);
  // The guard takes the request by reference and attaches the device to it before calling Me, so
  // the same request that failed above now succeeds.
  auto guarded = auth::RequireSession(m)([&](http::Request& r) { return h.Me(r); });
  auto meRes = guarded(me);
  EXPECT_EQ(meRes.status, 200);
  EXPECT_EQ(body(meRes)["device"].as_object()["name"], "Nouvel appareil");

  auto code = withCookie("POST");
  auto codeRes = h.PairingCode(code);
  ASSERT_EQ(codeRes.status, 200);
  auto cb = body(codeRes);
  EXPECT_EQ(cb["token"].as_string().size(), 43u);
  std::string shown(cb["code"].as_string());
  ASSERT_EQ(shown.size(), 9u);
  EXPECT_EQ(shown[4], '-');
  auto expiresAt = std::string(cb["expires_at"].as_string());
  EXPECT_EQ(expiresAt.size(), 20u) << expiresAt;  // 2026-03-01T12:10:00Z
  EXPECT_EQ(expiresAt.back(), 'Z');
  auto parsed = database::ParseTime(expiresAt).value();
  // The clock starts at the real time, fractions included, while expires_at has whole seconds. The
  // expected value is therefore floored: 12:00:00.7 plus ten minutes reads 12:10:00Z.
  EXPECT_EQ(parsed, std::chrono::floor<std::chrono::seconds>(clock->Now() + 10min));
  EXPECT_EQ(cb["base_url"], "http://192.168.1.20:8787");
  EXPECT_EQ(codeRes.body.find(R"({"token":")"), 0u);

  auto out = withCookie("POST");
  auto outRes = h.Logout(out);
  EXPECT_EQ(outRes.status, 204);
  EXPECT_EQ(outRes.body, "");
  EXPECT_EQ(std::string(outRes.headers.Get("Set-Cookie")), auth::ClearSessionCookie(false));
  auto after = withCookie("GET");
  // The request still carries the old token, so this shows that logout ended the session on the
  // server and did not just clear the browser's cookie.
  EXPECT_EQ(h.State(after).body, "{\"authenticated\":false}\n");
  auto anonOut = local("POST");
  EXPECT_EQ(h.Logout(anonOut).status, 204) << "logging out without a cookie still clears it";
}

TEST_F(AuthHandlerTest, DeviceListAndRevoke) {
  auto a = devices.Create(ctx, "A").value();
  auto b = devices.Create(ctx, "B").value();
  auto gone = devices.Create(ctx, "C").value();
  ASSERT_TRUE(devices.Revoke(ctx, gone.id));

  auto r = local();
  auto res = dh.List(r);
  ASSERT_EQ(res.status, 200);
  auto list = body(res)["devices"].as_array();
  ASSERT_EQ(list.size(), 2u) << "revoked devices are not listed";
  EXPECT_EQ(list[0].as_object().at("id").as_int64(), a.id);
  EXPECT_EQ(list[1].as_object().at("id").as_int64(), b.id);

  struct Case {
    std::string id;
    int status;
  };
  // Revoking an unknown id succeeds like a known one. The last id has 20 digits, more than a
  // signed 64-bit integer can hold (at most 19), and is refused as invalid rather than wrapped or
  // cut.
  const Case cases[] = {
      {std::to_string(a.id), 204}, {"999999", 204}, {"abc", 400}, {"", 400}, {"99999999999999999999", 400}};
  for (const auto& c : cases) {
    auto d = local("DELETE");
    // Filled by hand, since no router runs here to take the id from the path.
    d.params = {{"id", c.id}};
    auto dres = dh.Revoke(d);
    EXPECT_EQ(dres.status, c.status) << c.id;
    if (c.status == 400) {
      EXPECT_NE(dres.body.find("invalid_id"), std::string::npos);
    }
  }
  // C was revoked before the listing and A by the first case, which leaves B.
  EXPECT_EQ(devices.CountActive(ctx).value(), 1);
}

TEST_F(AuthHandlerTest, StorageFailures) {
  // Closing the database after the fixture is built makes the calls below fail in storage, each
  // with its own message.
  f.db->Close();
  auto r = local();
  auto status = h.PairingStatus(r);
  EXPECT_EQ(status.status, 500);
  EXPECT_EQ(
      status.body,
      "{\"error\":{\"code\":\"internal_error\",\"message\":\"Impossible de vérifier l'état de l'association\"}}\n");
  EXPECT_NE(dh.List(r).body.find("Impossible de lister les appareils"), std::string::npos);
  auto d = local("DELETE");
  // The id must be a valid number, or the handler would answer 400 before reaching the database.
  d.params = {{"id", "1"}};
  EXPECT_NE(dh.Revoke(d).body.find("Impossible de déconnecter cet appareil"), std::string::npos);
  auto c = local("POST");
  auto code = h.PairingCode(c);
  EXPECT_EQ(code.status, 500);
  EXPECT_NE(code.body.find("Impossible de générer le code d'association"), std::string::npos);
  auto p = local("POST");
  p.body = R"({"token":"ABCD-EFGH"})";
  // The manager reports a storage failure as distinct from a bad token, but this handler answers
  // 401 for both.
  EXPECT_EQ(h.Pair(p).status, 401) << "every pairing failure reads the same";
}

TEST(RemoteReachable, Table) {
  struct Case {
    std::string url;
    bool reachable;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8787", false},
      {"http://localhost:8787", false},
      {"http://[::1]:8787", false},
      {"http://0.0.0.0:8787", false},
      {"http://[::]:8787", false},
      {"", false},
      {"not a url", false},
      {"http://:8787", false},
      {"http://192.168.1.20:8787", true},
      {"https://korvel.tailnet.ts.net", true},
      {"https://abc.trycloudflare.com", true},
      {"http://[fd00::5]:8787", true},
  };
  for (const auto& c : cases) EXPECT_EQ(isRemotelyReachable(c.url), c.reachable) << c.url;
}

}  // namespace
}  // namespace korvel::handlers
