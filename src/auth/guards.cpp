/*
 * Wraps request handlers in checks that either answer with an error or pass the request on to the
 * next handler. Each factory returns a middleware whose handler owns next and, where needed, a
 * shared_ptr to the limiter or manager, so these live as long as the route does. The session check
 * also leaves the device on the request, where later handlers read it back through
 * DeviceFromContext.
 */
#include "auth/guards.hpp"

#include <boost/url/parse.hpp>

#include "auth/address.hpp"
#include "auth/cookie.hpp"
#include "auth/manager.hpp"
#include "auth/rate_limiter.hpp"
#include "httpx/json.hpp"

namespace korvel::auth {

std::span<const std::string_view> ForwardingHeaders() {
  static constexpr std::string_view kHeaders[] = {
      "X-Forwarded-For", "X-Real-Ip",            "Cf-Connecting-Ip",   "True-Client-Ip",    "Tailscale-User-Login",
      "Forwarded",       "Tailscale-User-Name", "X-Forwarded-Host",   "X-Forwarded-Proto",
  };
  return kHeaders;
}

bool IsLocalRequest(const http::Request& r) {
  for (auto h : ForwardingHeaders())
    if (r.headers.Has(h)) return false;
  // The connection's own peer, never an address a header claims; and the
  // Host the browser asked for, which a proxy or a rebound name leaves foreign.
  return IsLoopbackIP(HostPart(r.peer_addr)) && IsLoopbackHostHeader(r.headers.Get("Host"));
}

bool SameOrigin(std::string_view origin, std::string_view host) {
  auto u = boost::urls::parse_uri(origin);
  if (!u) return false;
  return u->encoded_host_and_port() == host;
}

http::Middleware RequireSameOrigin() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& r) -> http::Response {
      if (r.method == "GET" || r.method == "HEAD" || !r.headers.Has("Origin")) return next(r);
      if (!SameOrigin(r.headers.Get("Origin"), r.headers.Get("Host")))
        return httpx::WriteError(403, "invalid_origin", "Requête refusée : origine inconnue");
      return next(r);
    };
  };
}

http::Middleware RateLimitPairing(std::shared_ptr<RateLimiter> limiter) {
  return [limiter = std::move(limiter)](http::Handler next) -> http::Handler {
    return [limiter, next = std::move(next)](http::Request& r) -> http::Response {
      // The port is stripped so that new connections from one client, each with its own source
      // port, draw on the same allowance.
      if (!limiter->Allow(HostPart(r.remote_addr)))
        return httpx::WriteError(429, "rate_limited", "Too many pairing attempts, try again later");
      return next(r);
    };
  };
}

http::Middleware RequireSession(std::shared_ptr<Manager> manager) {
  return [manager = std::move(manager)](http::Handler next) -> http::Handler {
    return [manager, next = std::move(next)](http::Request& r) -> http::Response {
      auto cookie = r.Cookie(SessionCookieName());
      if (!cookie) return httpx::WriteError(401, "unauthenticated", "Cet appareil n'est pas encore associé");
      auto v = manager->Validate(r.ctx, *cookie);
      if (!v) return httpx::WriteError(401, "unauthenticated", "Session invalide ou expirée — réassocie cet appareil");
      // Must be set before next runs, since the handler may ask for the device.
      r.device = v->device;
      http::Response res = next(r);
      if (v->session.renewed) {
        // Ahead of any cookie the handler set: a logout's clearing must come last.
        http::Headers h;
        h.Add("Set-Cookie", SessionCookie(*cookie, manager->SecureCookies));
        // Add keeps repeated names, so several Set-Cookie headers from the handler survive the
        // copy in their order.
        for (const auto& [k, val] : res.headers.All()) h.Add(k, val);
        res.headers = std::move(h);
      }
      return res;
    };
  };
}

std::optional<repository::Device> DeviceFromContext(const http::Request& r) {
  // The pointer form of any_cast gives null instead of throwing when no device was attached.
  if (auto d = std::any_cast<repository::Device>(&r.device)) return *d;
  return std::nullopt;
}

}  // namespace korvel::auth
