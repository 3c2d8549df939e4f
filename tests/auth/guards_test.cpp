// The three request guards, called as the router calls them.
#include <gtest/gtest.h>

#include "auth/cookie.hpp"
#include "auth/guards.hpp"
#include "auth/manager.hpp"
#include "auth/rate_limiter.hpp"
#include "auth/token.hpp"
#include "database/time.hpp"
#include "support/fresh_db.hpp"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;
const util::Context ctx;

// Headers are added in the order given, and the peer is loopback unless a test changes it.
http::Request request(std::string method, std::vector<std::pair<std::string, std::string>> headers = {}) {
  http::Request r;
  r.method = std::move(method);
  r.path = r.target = "/api/v1/x";
  r.remote_addr = r.peer_addr = "127.0.0.1:40000";
  for (auto& [k, v] : headers) r.headers.Add(k, v);
  return r;
}

// The innermost handler: counts calls and reports the attached device.
struct Inner {
  int calls = 0;
  std::optional<repository::Device> seen;
  // The handler captures this, so the Inner must outlive it. seen is overwritten on each call and
  // is empty when no guard attached a device.
  http::Handler handler() {
    return [this](http::Request& r) {
      ++calls;
      seen = DeviceFromContext(r);
      return http::Response(200);
    };
  }
};

// Finds the code by text search instead of parsing. The pattern "code":" is 8 characters long,
// hence the step of 8 to the start of the value; an answer without a code gives an empty string.
std::string errorCode(const http::Response& res) {
  auto p = res.body.find(R"("code":")");
  if (p == std::string::npos) return "";
  p += 8;
  return res.body.substr(p, res.body.find('"', p) - p);
}

TEST(SameOrigin, Table) {
  struct Case {
    std::string method, origin, host;
    int status;
  };
  const Case cases[] = {
      {"GET", "http://evil.example", "127.0.0.1:8787", 200},
      {"HEAD", "http://evil.example", "127.0.0.1:8787", 200},
      {"POST", "", "127.0.0.1:8787", 200},  // no Origin header at all
      {"POST", "http://127.0.0.1:8787", "127.0.0.1:8787", 200},
      {"DELETE", "http://192.168.1.5:8787", "192.168.1.5:8787", 200},
      {"PUT", "https://korvel.example", "korvel.example", 200},
      {"POST", "http://127.0.0.1:9999", "127.0.0.1:8787", 403},
      {"POST", "http://localhost:8787", "127.0.0.1:8787", 403},
      {"POST", "http://evil.example", "127.0.0.1:8787", 403},
      {"POST", "null", "127.0.0.1:8787", 403},
      {"POST", "not a url", "127.0.0.1:8787", 403},
      {"PATCH", "http://127.0.0.1:8787", "", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.origin + " -> " + c.host);
    std::vector<std::pair<std::string, std::string>> h{{"Host", c.host}};
    // An empty origin in the table means the header is left out, whereas an empty host is still
    // sent as an empty value.
    if (!c.origin.empty()) h.emplace_back("Origin", c.origin);
    auto r = request(c.method, h);
    Inner inner;
    auto res = RequireSameOrigin()(inner.handler())(r);
    EXPECT_EQ(res.status, c.status);
    // A refused request must never reach the handler, since by then its effect would have
    // happened.
    EXPECT_EQ(inner.calls, c.status == 200 ? 1 : 0);
    if (c.status == 403) {
      EXPECT_EQ(errorCode(res), "invalid_origin");
      EXPECT_NE(res.body.find("Requête refusée : origine inconnue"), std::string::npos);
    }
  }
}

TEST(RateLimitPairing, KeyIsTheAddressWithoutPort) {
  // Two attempts per five minutes, so the third request from one address is the first to be
  // refused.
  auto limiter = std::make_shared<RateLimiter>(2, 5min);
  Inner inner;
  auto h = RateLimitPairing(limiter)(inner.handler());
  for (int port = 1; port <= 2; ++port) {
    auto r = request("POST");
    // If the port were part of the key, each new connection would start a fresh count and the
    // limit would never bite.
    r.remote_addr = "203.0.113.7:" + std::to_string(40000 + port);  // a new connection each time
    EXPECT_EQ(h(r).status, 200);
  }
  auto r = request("POST");
  r.remote_addr = "203.0.113.7:50000";
  auto res = h(r);
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(errorCode(res), "rate_limited");
  EXPECT_NE(res.body.find("Too many pairing attempts, try again later"), std::string::npos);
  EXPECT_EQ(inner.calls, 2);
  // A different address still gets through, so the count is kept per address and not for all
  // callers together.
  r.remote_addr = "[2001:db8::1]:1";
  EXPECT_EQ(h(r).status, 200);
}

// The test's sessions repository and the manager work on the same database, which lets a test
// change an expiry behind the manager's back.
class SessionGuard : public ::testing::Test {
 protected:
  testing::FreshDb f;
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(std::chrono::system_clock::now());
  repository::SessionRepository sessions{f.db};
  std::shared_ptr<Manager> m = std::make_shared<Manager>(sessions, repository::DeviceRepository(f.db),
                                                         repository::PairingRepository(f.db), clock);

  Paired pair() { return m->Pair(ctx, m->IssuePairingToken(ctx).value().token, "Liseuse").value(); }
  // Puts another cookie first, so the guard has to find its own by name within the header.
  http::Request withCookie(const std::string& value) {
    return request("GET", {{"Cookie", "theme=dark; " + SessionCookieName() + "=" + value}});
  }
};

// A request without a session cookie and one with an unusable cookie are both 401 but carry
// different messages: the first device was never paired, the second has to pair again.
TEST_F(SessionGuard, RefusesMissingAndBadCookies) {
  Inner inner;
  auto h = RequireSession(m)(inner.handler());
  auto none = request("GET", {{"Cookie", "theme=dark"}});
  auto res = h(none);
  EXPECT_EQ(res.status, 401);
  EXPECT_EQ(errorCode(res), "unauthenticated");
  EXPECT_NE(res.body.find("Cet appareil n'est pas encore associé"), std::string::npos);

  auto bad = withCookie("forged");
  res = h(bad);
  EXPECT_EQ(res.status, 401);
  EXPECT_NE(res.body.find("Session invalide ou expirée — réassocie cet appareil"), std::string::npos);
  EXPECT_EQ(inner.calls, 0);
}

TEST_F(SessionGuard, AttachesTheDevice) {
  auto p = pair();
  Inner inner;
  auto r = withCookie(p.session_token);
  auto res = RequireSession(m)(inner.handler())(r);
  EXPECT_EQ(res.status, 200);
  ASSERT_TRUE(inner.seen);
  EXPECT_EQ(inner.seen->id, p.device.id);
  EXPECT_EQ(inner.seen->name, "Liseuse");
  // A new session has a full year left, and renewal only starts below half of that, so no cookie
  // is sent again.
  EXPECT_FALSE(res.headers.Has("Set-Cookie")) << "a fresh session is not renewed";
}

TEST_F(SessionGuard, RenewalSendsTheCookieAgainBeforeTheHandlersOwn) {
  auto p = pair();
  auto id = sessions.GetByTokenHash(ctx, HashToken(p.session_token)).value().id;
  // 100 days are 2400 hours, below the 4380 at which renewal stops being due, so the guard will
  // renew this session.
  ASSERT_TRUE(sessions.ExtendExpiry(ctx, id, database::FormatTime(clock->Now() + 100 * 24h)));

  // A handler that clears the cookie (logout): its clearing must be the last word.
  http::Handler clearing = [](http::Request&) {
    http::Response res(204);
    res.headers.Add("Set-Cookie", ClearSessionCookie(false));
    return res;
  };
  auto r = withCookie(p.session_token);
  auto res = RequireSession(m)(clearing)(r);
  std::vector<std::string> cookies;
  for (const auto& [k, v] : res.headers.All())
    if (k == "Set-Cookie") cookies.push_back(v);
  // Both cookies have the same name and a browser applies them in order, so the last one wins.
  // Were the renewed cookie to come second, logging out would leave the browser holding a session
  // cookie.
  ASSERT_EQ(cookies.size(), 2u);
  EXPECT_EQ(cookies[0], SessionCookie(p.session_token, false));
  EXPECT_EQ(cookies[1], ClearSessionCookie(false));
}

TEST(DeviceFromContext, AbsentUnlessAttached) {
  http::Request r;
  EXPECT_FALSE(DeviceFromContext(r));
  // The device field can hold values of other types; a wrong one must read as absent instead of
  // throwing.
  r.device = std::string("not a device");
  EXPECT_FALSE(DeviceFromContext(r));
  r.device = repository::Device{7, "x", "", "", ""};
  ASSERT_TRUE(DeviceFromContext(r));
  EXPECT_EQ(DeviceFromContext(r)->id, 7);
}

}  // namespace
}  // namespace korvel::auth
