// NewRouter over the real server: middleware chain, health check, API
// fall-through, 405, and the web reader's static serving (with a small
// fixture set of web files instead of the real build).
#include "app/router.hpp"

#include <brotli/decode.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include <map>
#include <set>

#include "http/router.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "support/temp_dir.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"
#include "util/embedded.hpp"
#include "support/gunzip.hpp"

namespace korvel::testweb {
// FindEmbedded runs a binary search over this list, so its entries have to be sorted by path.
std::span<const util::EmbeddedFile> Files();
}

namespace korvel::app {
namespace {

using korvel::testing::gunzip;

using testing::HttpClient;
using testing::HttpResponse;
using testing::TestServer;

// Nothing has to listen at this address: the tests only look for it in the img-src part of the
// policy.
constexpr std::string_view kSuwayomi = "http://127.0.0.1:4567";

// Compared as a whole, so a directive added, dropped or moved fails each test that calls
// expectSecurityHeaders. The address inside is spelled out and has to change together with
// kSuwayomi.
const std::string kCSP =
    "default-src 'self'; img-src 'self' data: http://127.0.0.1:4567; style-src 'self' 'unsafe-inline' "
    "https://fonts.googleapis.com; font-src 'self' https://fonts.gstatic.com; script-src 'self'; connect-src 'self'; "
    "frame-ancestors 'none'; base-uri 'self'; form-action 'self'";

// Called on answers with status 200, 206, 304, 403, 404, 405 and 500, since the headers must not
// depend on which part of the chain produced the response.
void expectSecurityHeaders(const HttpResponse& r) {
  EXPECT_EQ(r.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(r.Header("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(r.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(r.Header("Content-Security-Policy"), kCSP);
}

// The order of the members matters: they are initialised as written, srv needs log and handlers,
// and c needs the address of srv. Destruction runs the other way, so the client goes before the
// server.
struct Fixture {
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  // With Debug as the minimum, lines of each level reach the sink, so a test can also rely on an
  // event being absent.
  std::shared_ptr<util::Logger> log = std::make_shared<util::Logger>(sink, util::Level::Debug);
  // Left at its defaults, without a session manager; the /api/v1/mangas check below depends on
  // that.
  api::Handlers handlers;
  TestServer srv{NewRouter(log, std::string(kSuwayomi), handlers, testweb::Files())};
  HttpClient c{srv.BaseURL()};
};

TEST(AppRouter, HealthAnd405CarryTheSecurityHeaders) {
  Fixture f;
  auto h = f.c.Get("/healthz");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "{\"status\":\"ok\"}\n");
  EXPECT_EQ(h.Header("Content-Type"), "application/json");
  expectSecurityHeaders(h);

  // A known path with a method it does not have: Allow names the registered one and the body stays
  // empty.
  auto d = f.c.Delete("/healthz");
  EXPECT_EQ(d.status, 405);
  EXPECT_EQ(d.Header("Allow"), "GET");
  EXPECT_EQ(d.body, "");
  expectSecurityHeaders(d);
  // Web files were given, so the event expected in the test without them must not appear.
  EXPECT_FALSE(f.sink->Contains("frontend_embed_failed"));
}

// Outside /api an unknown path gets index.html with status 200. Under /api it has to stay a 404,
// or an API caller would take the HTML page for a successful answer.
TEST(AppRouter, ApiPathsNeverGetTheWebPage) {
  Fixture f;
  // Unknown API paths: plain 404, after the same-origin guard.
  auto n = f.c.Get("/api/v1/nothing-here");
  EXPECT_EQ(n.status, 404);
  EXPECT_EQ(n.body, "404 page not found");
  EXPECT_EQ(n.Header("Content-Type"), "text/plain; charset=utf-8");
  expectSecurityHeaders(n);
  auto other = f.c.Get("/api/other");
  EXPECT_EQ(other.body, "404 page not found");

  // An unknown path again, now with a foreign Origin: 403 in place of 404 shows that the guard
  // answers before the path is found to be unknown.
  auto foreign = f.c.Post("/api/v1/nothing-here", "{}", {{"Origin", "http://evil.example"}});
  EXPECT_EQ(foreign.status, 403);
  EXPECT_NE(foreign.body.find("invalid_origin"), std::string::npos);
  expectSecurityHeaders(foreign);

  // Session routes are absent without a session manager: they fall through too.
  auto m = f.c.Get("/api/v1/mangas");
  EXPECT_EQ(m.status, 404);
  EXPECT_EQ(m.body, "404 page not found");
}

// Covers the page itself, client routes that have no file of their own, a bundle and a plain file.
// Names under /assets/ may be cached for 31536000 s (365 days), the others have to be revalidated;
// then come the redirect, conditional requests and ranges.
TEST(AppRouter, WebReaderFilesAndClientRoutes) {
  Fixture f;
  // The fixture must hold the paths looked up here: FindEmbedded gives nullptr for an absent one,
  // and the result is dereferenced at once.
  const std::string index(util::FindEmbedded(testweb::Files(), "index.html")->data);
  const std::string bundle(util::FindEmbedded(testweb::Files(), "assets/app-abc123.js")->data);
  struct Case {
    std::string path;
    int status;
    std::string body, type, cache;
  } cases[] = {
      {"/", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"/library", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"/pair?t=abc", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"/reader/1/2", 200, index, "text/html; charset=utf-8", "no-cache"},
      {"/assets/app-abc123.js", 200, bundle, "text/javascript; charset=utf-8", "public, max-age=31536000, immutable"},
      // A missing bundle gets the page, still with the long cache chosen from its name.
      {"/assets/app-old999.js", 200, index, "text/html; charset=utf-8", "public, max-age=31536000, immutable"},
      {"/manifest.webmanifest", 200, std::string(util::FindEmbedded(testweb::Files(), "manifest.webmanifest")->data),
       "application/manifest+json", "no-cache"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = f.c.Get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.Header("Content-Type"), c.type);
    EXPECT_EQ(r.Header("Cache-Control"), c.cache);
    EXPECT_FALSE(r.Header("ETag").empty());
    EXPECT_FALSE(r.Header("Last-Modified").empty());
    expectSecurityHeaders(r);
  }

  // index.html is not served under its own name: the relative Location leads to the folder and
  // keeps the query.
  auto red = f.c.Get("/index.html?x=1");
  EXPECT_EQ(red.status, 301);
  EXPECT_EQ(red.Header("Location"), "./?x=1");

  // This plain request supplies the tag and the date for the conditional requests that follow.
  auto first = f.c.Get("/assets/app-abc123.js");
  auto byTag = f.c.Get("/assets/app-abc123.js", {{"If-None-Match", first.Header("ETag")}});
  EXPECT_EQ(byTag.status, 304);
  EXPECT_EQ(byTag.body, "");
  expectSecurityHeaders(byTag);
  // The date comes from the bundle but is sent for the page, so a 304 also needs index.html to be
  // no newer than the bundle in the fixture.
  auto byDate = f.c.Get("/library", {{"If-Modified-Since", first.Header("Last-Modified")}});
  EXPECT_EQ(byDate.status, 304);

  // Both ends of a range are inclusive, so 0-6 asks for 7 bytes.
  auto range = f.c.Get("/assets/app-abc123.js", {{"Range", "bytes=0-6"}});
  EXPECT_EQ(range.status, 206);
  EXPECT_EQ(range.body, bundle.substr(0, 7));
  // A start past the end cannot be met; the answer names the full size after the star. The bundle
  // must stay at 99999 bytes or fewer for this to hold.
  auto outside = f.c.Get("/assets/app-abc123.js", {{"Range", "bytes=99999-"}});
  EXPECT_EQ(outside.status, 416);
  EXPECT_EQ(outside.Header("Content-Range"), "bytes */" + std::to_string(bundle.size()));
}

TEST(AppRouter, WithoutWebFilesTheFailureIsLoggedAndPathsGetThePlain404) {
  auto sink = std::make_shared<util::MemorySink>();
  // The minimum is Info here, unlike in Fixture, so the event must be logged at Info or above to
  // be found.
  auto log = std::make_shared<util::Logger>(sink);
  TestServer srv(NewRouter(log, "", {}, {}));
  // Checked before the first request: the event is written while the router is being built.
  EXPECT_TRUE(sink->Contains("frontend_embed_failed"));
  HttpClient c(srv.BaseURL());
  auto r = c.Get("/library");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.body, "404 page not found");
  // With an empty address nothing is put after "data:", which leaves the space before the
  // semicolon.
  EXPECT_NE(r.Header("Content-Security-Policy").find("img-src 'self' data: ;"), std::string::npos);
  // The lack of web files takes away only the pages; the health check still answers.
  EXPECT_EQ(c.Get("/healthz").status, 200);
}

// For a loopback peer the last X-Forwarded-For entry wins, then Cf-Connecting-Ip. When a proxy
// header is present but gives no usable address, remote_addr becomes the word "forwarded" and so
// no longer reads as loopback. For any other peer in the table the headers change nothing.
TEST(AppRouter, RealClientAddressTrustsProxyHeadersOnlyFromLoopback) {
  struct Case {
    std::string name, peer;
    std::vector<std::pair<std::string, std::string>> headers;
    // Expected remote_addr: the peer with its port when no header applies, but an address without
    // a port when it comes from a header.
    std::string remote;
  } cases[] = {
      {"no header", "127.0.0.1:5000", {}, "127.0.0.1:5000"},
      // Only the entry the proxy appended counts; what the client sent is ignored.
      {"client headers ignored",
       "127.0.0.1:5000",
       {{"X-Real-IP", "10.0.0.2"}, {"True-Client-IP", "10.0.0.1"}, {"X-Forwarded-For", "10.0.0.3"}},
       "10.0.0.3"},
      {"x-real-ip alone", "[::1]:5000", {{"X-Real-IP", "2001:db8::1"}}, "forwarded"},
      {"true-client-ip alone", "127.0.0.1:5000", {{"True-Client-IP", "10.0.0.1"}}, "forwarded"},
      {"last forwarded entry", "127.0.0.9:5000", {{"X-Forwarded-For", "203.0.113.7, 10.0.0.1"}}, "10.0.0.1"},
      {"last entry, no space", "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7,2001:db8::1"}}, "2001:db8::1"},
      {"last of two header lines",
       "127.0.0.1:5000",
       {{"X-Forwarded-For", "203.0.113.7"}, {"x-forwarded-for", "198.51.100.2"}},
       "198.51.100.2"},
      {"not an address", "127.0.0.1:5000", {{"X-Forwarded-For", "attacker"}}, "forwarded"},
      {"good first, bad last", "127.0.0.1:5000", {{"X-Forwarded-For", "203.0.113.7, attacker"}}, "forwarded"},
      // The quick tunnel: its edge names the client; a proxy's own entry wins.
      {"tunnel client", "127.0.0.1:5000", {{"Cf-Connecting-Ip", "198.51.100.9"}}, "198.51.100.9"},
      {"forwarded entry before tunnel header",
       "127.0.0.1:5000",
       {{"Cf-Connecting-Ip", "198.51.100.9"}, {"X-Forwarded-For", "100.64.0.7"}},
       "100.64.0.7"},
      {"tunnel header not an address", "127.0.0.1:5000", {{"Cf-Connecting-Ip", "nope"}}, "forwarded"},
      {"tailscale login alone", "127.0.0.1:5000", {{"Tailscale-User-Login", "a@example.com"}}, "forwarded"},
      {"remote peer, tunnel header", "192.168.1.20:5000", {{"Cf-Connecting-Ip", "10.9.9.9"}}, "192.168.1.20:5000"},
      {"remote peer ignored", "192.168.1.20:5000", {{"X-Forwarded-For", "10.9.9.9"}}, "192.168.1.20:5000"},
      {"mapped loopback", "[::ffff:127.0.0.1]:5000", {{"X-Forwarded-For", "10.0.0.5"}}, "10.0.0.5"},
  };
  // No server is needed: the middleware wraps a handler, and this one writes both addresses into
  // the body, where they can be compared.
  http::Handler h = RealClientAddress()(
      [](http::Request& r) { return http::Response::Text(200, r.remote_addr + "|" + r.peer_addr); });
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    http::Request r;
    // Both fields start as the peer. The middleware may rewrite remote_addr only, so the second
    // half of the body must still be the peer.
    r.remote_addr = r.peer_addr = c.peer;
    // Added one by one in the order of the row; the row with two X-Forwarded-For lines needs both
    // to be kept.
    for (auto& [k, v] : c.headers) r.headers.Add(k, v);
    EXPECT_EQ(h(r).body, c.remote + "|" + c.peer);
  }
}

TEST(AppRouter, RecovererTurnsAFailingHandlerIntoAnEmpty500WithHeaders) {
  http::Router r;
  // Log output is dropped, as only the answer is checked here.
  r.Use(Recoverer(util::Logger::Discard()));
  r.Use(SecurityHeaders(std::string(kSuwayomi)));
  r.Get("/boom", [](http::Request&) -> http::Response { throw std::logic_error("bug"); });
  r.Get("/ok", [](http::Request&) { return http::Response::Text(200, "ok"); });
  TestServer srv(r.Build());
  HttpClient c(srv.BaseURL());
  auto b = c.Get("/boom");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "");
  // The handler threw and returned no response of its own, yet the 500 has to carry the same
  // headers as a normal answer.
  expectSecurityHeaders(b);
  // The same client gets a normal answer afterwards, so the exception did not bring the server
  // down.
  EXPECT_EQ(c.Get("/ok").body, "ok");
}

// Under the API mount, plain-text errors of the router and of file serving
// become the JSON envelope; the documented plain 404 and empty 405 do not.
TEST(AppRouter, ApiErrorsBecomeTheJsonEnvelope) {
  testing::TempDir dir;
  // Ten bytes long, the size that the range row and the Content-Range check below count on.
  auto page = dir.Write("p.jpg", "0123456789").string();
  http::Router r;
  r.Route("/api/v1", [&](http::Router& api) {
    // Registered inside the mount only, which is why /outside keeps its plain-text 413.
    api.Use(APIErrors());
    api.Post("/small", [](http::Request& q) { return http::Response::Text(200, q.body); });
    api.Get("/page", [&](http::Request& q) { return http::ServeFile(q, page); });
    // gone.jpg is never written, so ServeFile itself has to produce the 404.
    api.Get("/gone", [&](http::Request& q) { return http::ServeFile(q, (dir / "gone.jpg").string()); });
    // Already an envelope with its own code and message, which must come through unchanged.
    api.Get("/own", [](http::Request&) { return httpx::WriteError(400, "invalid_id", "Identifiant invalide"); });
  });
  r.Post("/outside", [](http::Request& q) { return http::Response::Text(200, q.body); });
  TestServer srv(r.Build());
  HttpClient c(srv.BaseURL());
  // The oversized bodies have (1 << 20) + 1 = 1048577 bytes, one more than 1 MiB. The same body is
  // sent inside and outside the mount, so the two 413 rows differ only in the form of the answer.
  struct Case {
    std::string name, method, path;
    testing::HeaderList headers;
    std::string body;
    long status;
    std::string type, answer;
  } cases[] = {
      {"over the body cap",
       "POST",
       "/api/v1/small",
       {},
       std::string((1 << 20) + 1, 'a'),
       413,
       "application/json",
       "{\"error\":{\"code\":\"payload_too_large\",\"message\":\"Requête trop volumineuse\"}}\n"},
      {"range outside the file",
       "GET",
       "/api/v1/page",
       {{"Range", "bytes=50-60"}},
       "",
       416,
       "application/json",
       "{\"error\":{\"code\":\"range_not_satisfiable\",\"message\":\"Plage demandée invalide\"}}\n"},
      {"handler's own error",
       "GET",
       "/api/v1/own",
       {},
       "",
       400,
       "application/json",
       "{\"error\":{\"code\":\"invalid_id\",\"message\":\"Identifiant invalide\"}}\n"},
      {"missing file", "GET", "/api/v1/gone", {}, "", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"unknown path", "GET", "/api/v1/nothing", {}, "", 404, "text/plain; charset=utf-8", "404 page not found"},
      {"wrong method", "DELETE", "/api/v1/small", {}, "", 405, "", ""},
      {"outside the API",
       "POST",
       "/outside",
       {},
       std::string((1 << 20) + 1, 'a'),
       413,
       "text/plain; charset=utf-8",
       "413 Request Entity Too Large"},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Each row gets its own connection, because a server may close one after refusing a body and
    // the next row must not suffer from it.
    HttpClient fresh(srv.BaseURL());
    auto res = fresh.Do(k.method, k.path, k.headers, k.body);
    EXPECT_EQ(res.status, k.status) << res.error;
    EXPECT_EQ(res.Header("Content-Type"), k.type);
    EXPECT_EQ(res.body, k.answer);
  }
  // The envelope replaces the body but not this header, which still tells the client the file's
  // size.
  auto range = c.Get("/api/v1/page", {{"Range", "bytes=50-60"}});
  EXPECT_EQ(range.Header("Content-Range"), "bytes */10");
}

// Decodes a complete Brotli body. n goes in as the room available and comes back as the number of
// bytes written; output over 1 MiB makes the call fail. A failure returns a marker text, so the
// caller's comparison with the plain file fails and shows it.
std::string unbrotli(std::string_view in) {
  std::string out(1 << 20, '\0');
  size_t n = out.size();
  if (BrotliDecoderDecompress(in.size(), reinterpret_cast<const uint8_t*>(in.data()), &n,
                              reinterpret_cast<uint8_t*>(out.data())) != BROTLI_DECODER_RESULT_SUCCESS)
    return "<not brotli>";
  out.resize(n);
  return out;
}

// The bundle's build-time gzip and Brotli copies, chosen by Accept-Encoding;
// Range requests answered from the file itself.
TEST(AppRouter, WebReaderFilesGoOutPrecompressed) {
  Fixture f;
  const std::string path = "/assets/vendor-def456.js";
  const std::string plain(util::FindEmbedded(testweb::Files(), "assets/vendor-def456.js")->data);
  // Both copies have to exist for the rows below, and the HEAD check dereferences the .br entry
  // without testing it.
  ASSERT_TRUE(util::FindEmbedded(testweb::Files(), "assets/vendor-def456.js.gz"));
  ASSERT_TRUE(util::FindEmbedded(testweb::Files(), "assets/vendor-def456.js.br"));
  // Too small to gain anything: no copies, so nothing to vary on.
  EXPECT_FALSE(util::FindEmbedded(testweb::Files(), "manifest.webmanifest.gz"));
  EXPECT_FALSE(util::FindEmbedded(testweb::Files(), "manifest.webmanifest.br"));

  // The highest q wins, Brotli goes before gzip on a tie, and q=0 refuses a coding: "br;q=0.5,
  // gzip;q=0.8" gives gzip, while a plain "*" gives br. A Range request sets all this aside and
  // gets uncompressed bytes.
  struct Case {
    std::string name, accept, range;
    std::string coding;  // "" for none
    int status = 200;
  } cases[] = {
      {"no Accept-Encoding", "", "", ""},
      {"gzip", "gzip", "", "gzip"},
      {"x-gzip alias", "x-gzip", "", "gzip"},
      {"both: Brotli preferred on a tie", "gzip, deflate, br", "", "br"},
      {"q-values decide", "br;q=0.5, gzip;q=0.8", "", "gzip"},
      {"case and spaces", " GZIP ; Q=1.0 ", "", "gzip"},
      {"star", "*", "", "br"},
      {"codings refused", "gzip;q=0, br;q=0", "", ""},
      {"star refused, identity named", "*;q=0, identity", "", ""},
      {"identity refused, gzip accepted", "identity;q=0, gzip;q=0.1", "", "gzip"},
      {"unknown coding only", "zstd", "", ""},
      // Nothing acceptable at all: the file as it is rather than an error.
      {"identity refused, nothing else", "identity;q=0", "", ""},
      {"range on a compressed asset: the file's own bytes", "gzip, br", "bytes=0-9", "", 206},
  };
  // etags collects the distinct tags of all rows, etagOf the tag of each coding. Together they
  // show that a coding keeps its tag and that no two codings share one.
  std::set<std::string> etags;
  std::map<std::string, std::string> etagOf;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::HeaderList h;
    // An empty field means the header is not sent at all, which differs from sending it with an
    // empty value.
    if (!c.accept.empty()) h.push_back({"Accept-Encoding", c.accept});
    if (!c.range.empty()) h.push_back({"Range", c.range});
    auto r = f.c.Get(path, h);
    EXPECT_EQ(r.status, c.status);
    // Expected on uncompressed rows and the 206 as well: a cache has to know that another
    // Accept-Encoding may get another body.
    EXPECT_EQ(r.Header("Vary"), "Accept-Encoding");
    EXPECT_EQ(r.Header("Content-Type"), "text/javascript; charset=utf-8");
    EXPECT_EQ(r.Header("Cache-Control"), "public, max-age=31536000, immutable");
    EXPECT_EQ(r.Header("Content-Encoding"), c.coding);
    // r.body is still encoded at this point, so the length counts the bytes sent, not the decoded
    // ones.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    if (c.status == 206) {
      EXPECT_EQ(r.body, plain.substr(0, 10));
      EXPECT_EQ(r.Header("Content-Range"), "bytes 0-9/" + std::to_string(plain.size()));
    } else if (c.coding == "gzip") {
      // A loose bound that shows the body really shrank; the fixture's vendor file has to compress
      // at least that well.
      EXPECT_LT(r.body.size(), plain.size() / 3);
      EXPECT_EQ(gunzip(r.body), plain);
    } else if (c.coding == "br") {
      EXPECT_LT(r.body.size(), plain.size() / 3);
      EXPECT_EQ(unbrotli(r.body), plain);
    } else {
      EXPECT_EQ(r.body, plain);
    }
    // The 206 row has no coding either, so it must carry the same tag as the whole plain file.
    const std::string coding = c.coding.empty() ? "identity" : c.coding;
    // The first row of a coding only records its tag; later rows have to repeat it.
    if (etagOf.count(coding)) {
      EXPECT_EQ(etagOf[coding], r.Header("ETag"));
    }
    etagOf[coding] = r.Header("ETag");
    etags.insert(r.Header("ETag"));
    expectSecurityHeaders(r);
  }
  // One strong tag per representation.
  EXPECT_EQ(etags.size(), 3u);

  // Revalidation compares the tag of the representation asked for.
  auto gz = f.c.Get(path, {{"Accept-Encoding", "gzip"}, {"If-None-Match", etagOf["gzip"]}});
  EXPECT_EQ(gz.status, 304);
  EXPECT_EQ(gz.Header("ETag"), etagOf["gzip"]);
  EXPECT_EQ(gz.Header("Vary"), "Accept-Encoding");
  // A 304 has no body, so there is no coding to declare.
  EXPECT_FALSE(gz.HasHeader("Content-Encoding"));
  auto other = f.c.Get(path, {{"Accept-Encoding", "br"}, {"If-None-Match", etagOf["gzip"]}});
  // The gzip tag says nothing about the Brotli copy, so the full body is sent again.
  EXPECT_EQ(other.status, 200);
  EXPECT_EQ(other.Header("Content-Encoding"), "br");
  // A Range made for one representation, sent with its tag in If-Range, still
  // gets the file's own bytes only when the tag is the file's.
  auto stale = f.c.Get(path, {{"Accept-Encoding", "br"}, {"Range", "bytes=0-9"}, {"If-Range", etagOf["br"]}});
  // The Brotli tag is not the plain file's tag, so the range is dropped and the whole file goes
  // out with 200 instead of 206, uncompressed even though br was accepted.
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, plain);
  EXPECT_FALSE(stale.HasHeader("Content-Encoding"));
  // HEAD says what GET would send.
  auto head = f.c.Head(path, {{"Accept-Encoding", "br"}});
  EXPECT_EQ(head.Header("Content-Encoding"), "br");
  // Size of the Brotli copy, not of the plain file, although no body follows.
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(util::FindEmbedded(testweb::Files(), "assets/vendor-def456.js.br")->data.size()));
  // The copies are never reachable under their own names.
  auto direct = f.c.Get(path + ".gz");
  // The .gz name is treated like an unknown client route: the page comes back, not the compressed
  // copy.
  EXPECT_EQ(direct.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(direct.body, std::string(util::FindEmbedded(testweb::Files(), "index.html")->data));
  // A file without copies does not vary.
  auto manifest = f.c.Get("/manifest.webmanifest", {{"Accept-Encoding", "gzip, br"}});
  EXPECT_EQ(manifest.status, 200);
  // The manifest has neither copy, as checked at the top, so accepting gzip and br changes
  // nothing.
  EXPECT_FALSE(manifest.HasHeader("Vary"));
  EXPECT_FALSE(manifest.HasHeader("Content-Encoding"));
}

}  // namespace
}  // namespace korvel::app
