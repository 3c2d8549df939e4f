#include "http/router.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvel::http {
namespace {

Request makeReq(std::string method, std::string target) {
  Request r;
  r.method = std::move(method);
  r.target = std::move(target);
  r.path = r.target.substr(0, r.target.find('?'));
  return r;
}

// A handler answering its own name and the parameters it saw.
Handler named(std::string name) {
  return [name](Request& r) {
    std::string body = name;
    for (auto& [k, v] : r.params) body += " " + k + "=" + v;
    return Response::Text(200, body);
  };
}

// Middleware that appends a mark to a header of the response.
Middleware mark(std::string m) {
  return [m](Handler next) -> Handler {
    return [next, m](Request& r) {
      Response res = next(r);
      res.headers.Set("X-Trace", m + std::string(res.headers.Get("X-Trace")));
      return res;
    };
  };
}

TEST(Router, MatchesLiteralsBeforeParametersAndBacktracks) {
  Router r;
  r.Get("/restore/status", named("status"));
  r.Delete("/restore/{id}", named("cancel"));
  r.Get("/sources/order", named("order"));
  r.Put("/sources/order", named("put-order"));
  r.Get("/sources/{id}/browse", named("browse"));
  r.Post("/follows/seen", named("all-seen"));
  r.Post("/follows/{id}/seen", named("seen"));
  r.Post("/suwayomi/extensions/{pkgName}/install", named("install"));
  r.Get("/progress/{manga_id}", named("progress"));
  Handler h = r.Build();

  struct Case {
    std::string method, target;
    int status;
    std::string body;
  } cases[] = {
      {"GET", "/restore/status", 200, "status"},
      // The literal only has GET: the parameter route takes DELETE.
      {"DELETE", "/restore/status", 200, "cancel id=status"},
      {"DELETE", "/restore/abc", 200, "cancel id=abc"},
      {"GET", "/sources/order", 200, "order"},
      {"PUT", "/sources/order", 200, "put-order"},
      {"GET", "/sources/order/browse", 200, "browse id=order"},
      {"POST", "/follows/seen", 200, "all-seen"},
      {"POST", "/follows/7/seen", 200, "seen id=7"},
      // Parameters are decoded per segment: an encoded slash stays inside.
      {"POST", "/suwayomi/extensions/eu.kanade%2Fx/install", 200, "install pkgName=eu.kanade/x"},
      {"GET", "/progress/42?x=1", 200, "progress manga_id=42"},
      // An empty segment never matches a parameter; trailing slashes are other paths.
      {"GET", "/progress/", 404, "404 page not found"},
      {"GET", "/sources/order/", 404, "404 page not found"},
      {"GET", "/nothing", 404, "404 page not found"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = makeReq(c.method, c.target);
    Response res = h(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
}

TEST(Router, MethodNotAllowedListsEveryMethodOfThePath) {
  Router r;
  r.Get("/healthz", named("h"));
  r.Get("/mangas/{id}", named("get"));
  r.Delete("/mangas/{id}", named("del"));
  r.Put("/mangas/{id}", named("put"));
  r.Post("/mangas/archive", named("lit"));
  Handler h = r.Build();

  struct Case {
    std::string method, target, allow;
  } cases[] = {
      {"DELETE", "/healthz", "GET"},
      {"HEAD", "/healthz", "GET"},
      {"POST", "/mangas/3", "GET, DELETE, PUT"},
      // Both the literal and the parameter route match the path.
      {"GET", "/mangas/archive", "POST"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = makeReq(c.method, c.target);
    Response res = h(req);
    if (c.target == "/mangas/archive") {
      // GET falls back to the parameter route, which has GET.
      EXPECT_EQ(res.status, 200);
      EXPECT_EQ(res.body, "get id=archive");
      continue;
    }
    EXPECT_EQ(res.status, 405);
    EXPECT_EQ(res.headers.Get("Allow"), c.allow);
    EXPECT_TRUE(res.body.empty());
  }
}

TEST(Router, MiddlewareOfMuxGroupAndRouteApplyWhereTheyBelong) {
  Router r;
  r.Use(mark("root,"));
  r.Get("/healthz", named("h"));
  r.Route("/api/v1", [](Router& api) {
    api.Use(mark("api,"));
    api.With(mark("limit,")).Post("/auth/pair", named("pair"));
    api.Get("/auth/state", named("state"));
    api.Group([](Router& s) {
      s.Use(mark("session,"));
      s.Get("/mangas", named("list"));
    });
    api.Get("/after-group", named("after"));
  });
  r.NotFound(named("spa"));
  Handler h = r.Build();

  struct Case {
    std::string method, target;
    int status;
    std::string body, trace;
  } cases[] = {
      {"GET", "/healthz", 200, "h", "root,"},
      {"POST", "/auth/pair", 200, "spa", "root,"},  // outside the mount: the root's not-found
      {"POST", "/api/v1/auth/pair", 200, "pair", "root,api,limit,"},
      {"GET", "/api/v1/auth/state", 200, "state", "root,api,"},
      {"GET", "/api/v1/mangas", 200, "list", "root,api,session,"},
      // A group's middleware does not leak to routes registered after it.
      {"GET", "/api/v1/after-group", 200, "after", "root,api,"},
      // Unknown API paths: the sub-router's middleware, then the inherited not-found.
      {"GET", "/api/v1/nothing-here", 200, "spa", "root,api,"},
      {"GET", "/api/v1", 200, "spa", "root,api,"},
      {"GET", "/library", 200, "spa", "root,"},
      // 405 inside the mount also passes its middleware, but not the session's.
      {"DELETE", "/api/v1/mangas", 405, "", "root,api,"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    Request req = makeReq(c.method, c.target);
    Response res = h(req);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Outer middleware sees the response last, so its mark comes first.
    EXPECT_EQ(res.headers.Get("X-Trace"), c.trace);
  }
}

TEST(Router, MatchReportsStreamedBodiesWithoutRunningAnything) {
  int calls = 0;
  Router r;
  r.Route("/api/v1", [&](Router& api) {
    api.Use([&](Handler next) -> Handler {
      return [&calls, next](Request& q) {
        ++calls;
        return next(q);
      };
    });
    api.Post("/import", named("import"), StreamedBody(1000));
    api.Post("/import/{id}/confirm", named("confirm"));
  });
  Routes routes = r.Build();
  ASSERT_TRUE(routes.lookup);
  auto& lookup = routes.lookup;

  auto m = lookup("POST", "/api/v1/import");
  ASSERT_EQ(m.kind, RouteMatch::Found);
  ASSERT_TRUE(m.options->stream_body);
  EXPECT_EQ(*m.options->stream_body, 1000u);
  m = lookup("POST", "/api/v1/import/ab/confirm");
  ASSERT_EQ(m.kind, RouteMatch::Found);
  EXPECT_FALSE(m.options->stream_body);
  m = lookup("GET", "/api/v1/import");
  EXPECT_EQ(m.kind, RouteMatch::MethodNotAllowed);
  EXPECT_EQ(m.allowed, std::vector<std::string>{"POST"});
  EXPECT_EQ(lookup("GET", "/nowhere").kind, RouteMatch::NotFound);
  EXPECT_EQ(calls, 0);
}

TEST(Router, SplitPathDecodesSegmentsAndRejectsBadEscapes) {
  EXPECT_EQ(SplitPath("/"), std::vector<std::string>{});
  EXPECT_EQ(SplitPath("/a/b%2Fc?q=%zz"), (std::vector<std::string>{"a", "b/c"}));
  EXPECT_EQ(SplitPath("/a//b/"), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_FALSE(SplitPath("/a%zz"));
  EXPECT_FALSE(SplitPath("/a%2"));
}

}  // namespace
}  // namespace korvel::http
