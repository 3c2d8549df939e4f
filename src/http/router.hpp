#pragma once
// Request router: path parameters, literal segments winning over parameters,
// route groups with their own middleware, sub-routers mounted at a prefix,
// 405 with an Allow header, and a not-found handler that sub-routers inherit.
//
//   http::Router r;
//   r.Use(mw);                                  // around everything r answers
//   r.Get("/healthz", h);
//   r.Route("/api/v1", [&](http::Router& api) {
//     api.Use(guard);                           // also runs before api's 404/405
//     api.With(limit).Post("/auth/pair", pair); // middleware for one route
//     api.Group([&](http::Router& s) { s.Use(session); s.Get("/mangas/{id}", get); });
//   });
//   r.NotFound(spa);
//   http::Handler root = r.Build();
//
// Patterns are literal segments and `{name}` segments; a parameter matches one
// non-empty segment (percent-decoded, so "%2F" stays inside it).
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/types.hpp"

namespace korvel::http {

struct RouteOptions {
  // Set for routes that read their body through Request::body_reader rather
  // than Request::body (uploads); the value is the body's byte limit.
  std::optional<uint64_t> stream_body;
  // Cap of a buffered body (Request::body): over it the route answers 413.
  uint64_t body_limit = kDefaultBodyLimit;
  // Set for hot routes whose handler never blocks for long (a lookup and a
  // file): the server runs them on its network thread, which saves two thread
  // hops per request. They cannot learn that the client went away meanwhile.
  bool quick = false;
  // The answer may take longer than the server's write limit (work that runs
  // for minutes before its answer, a dialog the owner keeps open).
  bool no_write_timeout = false;
  // Uploads: instead of the server's whole-request limit, the body may take
  // as long as it needs while bytes keep coming; the connection ends after
  // this long without any. The answer's write limit then starts once the
  // body is read.
  std::optional<std::chrono::milliseconds> body_idle_timeout;

  static constexpr uint64_t kDefaultBodyLimit = 1 << 20;
};

// A route whose body is streamed, limited to `limit` bytes.
inline RouteOptions StreamedBody(uint64_t limit) {
  RouteOptions o;
  o.stream_body = limit;
  return o;
}
// An upload: a streamed body of at most limit bytes, bound by an idle limit
// (no byte for idle) rather than the whole-request limit.
inline RouteOptions Upload(uint64_t limit, std::chrono::milliseconds idle) {
  RouteOptions o;
  o.stream_body = limit;
  o.body_idle_timeout = idle;
  return o;
}
// A hot route answered on the network thread.
inline RouteOptions Quick() {
  RouteOptions o;
  o.quick = true;
  return o;
}
// A route whose answer is not bound by the server's write limit.
inline RouteOptions NoWriteTimeout() {
  RouteOptions o;
  o.no_write_timeout = true;
  return o;
}

namespace detail {
struct Mux;
}

// What a lookup found; used by the server to learn a route's options.
struct RouteMatch {
  enum Kind { Found, MethodNotAllowed, NotFound } kind = NotFound;
  const RouteOptions* options = nullptr;  // Found only
  std::vector<std::string> allowed;       // MethodNotAllowed only, in registration order
};

// Which route would answer method + target (path and query), without running it.
using RouteLookup = std::function<RouteMatch(std::string_view method, std::string_view target)>;

// What the server serves: the handler, and the options of each route so the
// server knows which routes run in place, stream their body or lift the write
// limit. Callable as a plain handler.
struct Routes {
  Handler handler;
  RouteLookup lookup;  // may be empty: every route has the default options
  Response operator()(Request& r) const { return handler(r); }
};

class Router {
 public:
  Router();
  // Middleware around everything this router answers. Inside Group/With it
  // only wraps the routes registered through that group.
  void Use(Middleware mw);
  // A group that adds mw to the routes registered through the returned router.
  Router With(Middleware mw) const;
  // Routes registered inside fn share this router's path space and get the
  // middleware fn adds with Use.
  void Group(const std::function<void(Router&)>& fn);
  // A sub-router answering every path under prefix (the prefix itself too).
  void Route(std::string_view prefix, const std::function<void(Router&)>& fn);

  void Handle(std::string_view method, std::string_view pattern, Handler h, RouteOptions opts = {});
  void Get(std::string_view p, Handler h, RouteOptions o = {}) { Handle("GET", p, std::move(h), o); }
  void Post(std::string_view p, Handler h, RouteOptions o = {}) { Handle("POST", p, std::move(h), o); }
  void Put(std::string_view p, Handler h, RouteOptions o = {}) { Handle("PUT", p, std::move(h), o); }
  void Delete(std::string_view p, Handler h, RouteOptions o = {}) { Handle("DELETE", p, std::move(h), o); }
  void Patch(std::string_view p, Handler h, RouteOptions o = {}) { Handle("PATCH", p, std::move(h), o); }

  // Answer for paths no route matches (default: plain-text "404 page not found").
  // Sub-routers without their own use their parent's.
  void NotFound(Handler h);

  // The handler and route table for the server. The router must not change afterwards.
  Routes Build();

  // Which route would answer method + target (path and query), without running it.
  RouteMatch Match(std::string_view method, std::string_view target) const;

 private:
  explicit Router(std::shared_ptr<detail::Mux> mux) : mux_(std::move(mux)) {}
  std::shared_ptr<detail::Mux> mux_;
  bool inline_ = false;                 // a Group/With view over mux_
  std::vector<Middleware> inline_mws_;  // middleware of that view
};

// Fills r.body from r.body_reader, at most limit bytes, and drops the reader.
// nullopt when done (or when there was no body); otherwise the answer to give
// instead: 413 over the limit, 400 for a body that could not be read.
std::optional<Response> ReadBody(Request& r, uint64_t limit);

// Go-style plain 404: "404 page not found" as text/plain.
Response NotFoundResponse();

// The path of a request target split into percent-decoded segments
// ("/a/b%2Fc" gives {"a", "b/c"}; "/" gives none). nullopt on a bad escape.
std::optional<std::vector<std::string>> SplitPath(std::string_view target);

}  // namespace korvel::http
