#include "auth/guards.hpp"

#include <boost/url/parse.hpp>

#include "auth/address.hpp"
#include "auth/cookie.hpp"
#include "auth/manager.hpp"
#include "auth/rate_limiter.hpp"
#include "httpx/json.hpp"

namespace korvel::auth {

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
      r.device = v->device;
      http::Response res = next(r);
      if (v->session.renewed) {
        // Ahead of any cookie the handler set: a logout's clearing must come last.
        http::Headers h;
        h.Add("Set-Cookie", SessionCookie(*cookie, manager->SecureCookies));
        for (const auto& [k, val] : res.headers.All()) h.Add(k, val);
        res.headers = std::move(h);
      }
      return res;
    };
  };
}

std::optional<repository::Device> DeviceFromContext(const http::Request& r) {
  if (auto d = std::any_cast<repository::Device>(&r.device)) return *d;
  return std::nullopt;
}

}  // namespace korvel::auth
