// Route matching on arbitrary methods and targets: the lookup and the
// dispatch always agree, and nothing crashes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/router.hpp"

namespace {

using namespace korvel::http;

// Static, parameterised and nested routes whose handlers all answer 200, with a fallback that
// answers 404. The status alone then tells which way the dispatch went.
struct FuzzRoutes {
  Router router;
  Handler handler;
  FuzzRoutes() {
    auto ok = [](Request&) { return Response(200); };
    router.Get("/healthz", ok);
    router.Route("/api/v1", [&](Router& api) {
      // The middleware hands the next handler back unchanged, so this route still answers 200 but
      // is registered through With.
      api.With([](Handler next) { return next; }).Post("/auth/pair", ok);
      api.Get("/auth/state", ok);
      api.Group([&](Router& s) {
        s.Get("/mangas", ok);
        s.Get("/mangas/{id}", ok);
        s.Delete("/mangas/{id}", ok);
        s.Post("/mangas/{id}/favorite", ok);
        s.Get("/restore/status", ok);
        s.Delete("/restore/{id}", ok);
        s.Post("/import", ok, StreamedBody(1 << 20));
        s.Get("/sources/order", ok);
        s.Get("/sources/{id}/browse", ok);
        s.Post("/suwayomi/extensions/{pkgName}/install", ok);
        s.Get("/progress/{manga_id}", ok);
      });
    });
    router.NotFound([](Request&) { return Response(404); });
    handler = router.Build();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Built on the first input and kept for later ones, so a run costs only a match and a dispatch.
  static FuzzRoutes routes;
  static const char* kMethods[] = {"GET", "POST", "PUT", "DELETE", "HEAD", "PATCH", "get"};
  if (size < 1) return 0;
  Request r;
  // The 7 is the length of kMethods and must change with it.
  r.method = kMethods[data[0] % 7];
  r.target = std::string(reinterpret_cast<const char*>(data + 1), size - 1);
  // The path takes the target's raw bytes, undecoded and with any query left in, so Match and the
  // handler judge the same text.
  r.path = r.target;
  auto m = routes.router.Match(r.method, r.target);
  Response res = routes.handler(r);
  switch (m.kind) {
    case RouteMatch::Found:
      if (res.status != 200 || !m.options) std::abort();
      break;
    case RouteMatch::MethodNotAllowed:
      // No handler here answers 405, so that status has to come from the router itself.
      if (res.status != 405 || m.allowed.empty() || res.headers.Get("Allow").empty()) std::abort();
      break;
    case RouteMatch::NotFound:
      if (res.status != 404) std::abort();
      break;
  }
  return 0;
}
