/*
 * Turns HTTP requests into calls on the shared auth manager, and its results into JSON, cookies
 * and problem answers. There are two ways to get a pairing token: PairingStatus gives a cached one
 * to a browser on this computer while no device is active, and PairingCode issues a new one on
 * every call. Pair trades what the client submits for a session cookie, which State and Logout
 * read back. The cached token is the one piece of state changed here, under its own mutex.
 */
#include "api/handlers/auth_handler.hpp"

#include <strings.h>

#include <chrono>
#include <ctime>

#include <boost/json/object.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "api/handlers/device_handler.hpp"
#include "auth/address.hpp"
#include "auth/cookie.hpp"
#include "auth/guards.hpp"
#include "auth/pair_request.hpp"
#include "auth/token.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"

namespace korvel::handlers {

using httpx::Problem;

namespace {

// The comparison is strict: a token expiring at 12:05:00 is still handed out just before 12:04:30,
// and replaced from 12:04:30 on.
constexpr auto kReissueMargin = std::chrono::seconds(30);

// RFC 3339 in UTC with whole seconds: 2026-01-31T18:14:05Z.
std::string rfc3339(util::TimePoint t) {
  // Flooring rounds toward the past, so the printed time is never later than the real one:
  // 18:14:05.900 prints as 18:14:05.
  std::time_t s = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm tm{};
  // The _r form fills the caller's struct, so requests on different threads share no static
  // buffer.
  gmtime_r(&s, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min, tm.tm_sec);
}

}  // namespace

// Judges the text alone, with no name lookup or connection. An empty or unparseable URL counts as
// unreachable.
bool isRemotelyReachable(std::string_view public_base_url) {
  if (public_base_url.empty()) return false;
  auto u = boost::urls::parse_uri(public_base_url);
  if (!u) return false;
  std::string host;
  // For IPv6, host() would keep the URL brackets, as in [::1]; the typed accessor gives ::1, the
  // plain form the address checks below work on.
  switch (u->host_type()) {
    case boost::urls::host_type::ipv4:
      host = u->host_ipv4_address().to_string();
      break;
    case boost::urls::host_type::ipv6:
      host = u->host_ipv6_address().to_string();
      break;
    default:
      host = u->host();
      break;
  }
  if (host.empty() || host == "localhost") return false;
  if (auth::IsIP(host)) return !auth::IsLoopbackIP(host) && !auth::IsUnspecifiedIP(host);
  return true;
}

AuthHandler::AuthHandler(std::shared_ptr<auth::Manager> manager, repository::DeviceRepository devices,
                         std::string public_base_url, std::shared_ptr<util::Logger> log, bool secureCookies)
    : manager_(std::move(manager)),
      devices_(std::move(devices)),
      public_base_url_(std::move(public_base_url)),
      log_(log ? std::move(log) : util::Logger::Discard()),
      secure_cookies_(secureCookies) {}

// The lock is held while issuing, so two pollers arriving together cannot each make a token. If
// issuing fails, the error is returned and the cache keeps its old value.
Result<auth::IssuedToken> AuthHandler::currentOrNewPairingToken(const util::Context& ctx) {
  std::lock_guard l(mu_);
  if (cached_ && manager_->Clock()->Now() < cached_->expires_at - kReissueMargin) return *cached_;
  cached_ = TRY(manager_->IssuePairingToken(ctx));
  return *cached_;
}

http::Response AuthHandler::Pair(http::Request& r) {
  auto req = auth::ParsePairRequest(r.body);
  if (!req) return httpx::Answer(Problem::MissingPairingCode);
  auto paired = manager_->Pair(r.ctx, auth::NormalizePairingInput(req->token), req->device_name);
  if (!paired) return httpx::Answer(Problem::InvalidPairingToken);
  boost::json::object body;
  body["device"] = deviceDTO(paired->device);
  auto res = httpx::WriteJSON(200, body);
  res.headers.Add("Set-Cookie", auth::SessionCookie(paired->session_token, secure_cookies_));
  return res;
}

// The answer grows in stages: "paired" alone once a device is active, plus "local" otherwise, and
// the token fields only for a local request. Clients must expect the later fields to be absent.
http::Response AuthHandler::PairingStatus(http::Request& r) {
  auto active = devices_.CountActive(r.ctx);
  if (!active) return httpx::Fail(r, *log_, active.error(), Problem::PairingStateFailed);
  boost::json::object body;
  body["paired"] = *active > 0;
  if (*active > 0) return httpx::WriteJSON(200, body);

  // Tailscale Serve, the quick tunnel and a page whose name was rebound to
  // 127.0.0.1 all reach us over loopback: the token is for this computer only.
  bool local = auth::IsLocalRequest(r);
  body["local"] = local;
  if (!local) return httpx::WriteJSON(200, body);

  auto token = currentOrNewPairingToken(r.ctx);
  if (!token) return httpx::Fail(r, *log_, token.error(), Problem::PairingCodeFailed);
  // The cast drops the fraction, so 299.8 seconds left is reported as 299 and a countdown does not
  // outlast the token.
  auto left = std::chrono::duration_cast<std::chrono::seconds>(token->expires_at - manager_->Clock()->Now());
  body["token"] = token->token;
  body["expires_in_seconds"] = static_cast<int64_t>(left.count());
  body["public_base_url"] = public_base_url_;
  body["remote_reachable"] = isRemotelyReachable(public_base_url_);
  return httpx::WriteJSON(200, body);
}

http::Response AuthHandler::State(http::Request& r) {
  auto cookie = r.Cookie(auth::SessionCookieName());
  boost::json::object body;
  // A missing cookie and a refused one both answer 200 with false; Validate runs only when there
  // is a cookie.
  body["authenticated"] = cookie && manager_->Validate(r.ctx, *cookie).has_value();
  return httpx::WriteJSON(200, body);
}

http::Response AuthHandler::Logout(http::Request& r) {
  // The result is dropped on purpose: the browser's cookie is cleared even if the manager reports
  // an error.
  if (auto cookie = r.Cookie(auth::SessionCookieName())) (void)manager_->Logout(r.ctx, *cookie);
  http::Response res(204);
  res.headers.Add("Set-Cookie", auth::ClearSessionCookie(secure_cookies_));
  return res;
}

http::Response AuthHandler::Me(http::Request& r) {
  auto device = auth::DeviceFromContext(r);
  if (!device) return httpx::Answer(Problem::SessionExpired);
  boost::json::object body;
  body["device"] = deviceDTO(*device);
  return httpx::WriteJSON(200, body);
}

http::Response AuthHandler::PairingCode(http::Request& r) {
  auto token = manager_->IssuePairingToken(r.ctx);
  if (!token) return httpx::Fail(r, *log_, token.error(), Problem::PairingCodeFailed);
  auto code = manager_->IssueShortPairingCode(r.ctx);
  if (!code) return httpx::Fail(r, *log_, code.error(), Problem::PairingCodeFailed);
  boost::json::object body;
  body["token"] = token->token;
  body["code"] = code->token;
  body["expires_at"] = rfc3339(token->expires_at);
  body["base_url"] = public_base_url_;
  return httpx::WriteJSON(200, body);
}

}  // namespace korvel::handlers
