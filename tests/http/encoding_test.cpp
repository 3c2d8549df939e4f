// Compressed JSON answers through the real server: Accept-Encoding with its
// q-values, "*" and "identity;q=0"; files and images never recompressed.
#include "http/encoding.hpp"

#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>

#include "http/router.hpp"
#include "http/static.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"
#include "support/gunzip.hpp"

namespace korvel::http {
namespace {

using korvel::testing::gunzip;

// Builds a JSON list whose size grows with the item count: 2 items give 65 bytes in UTF-8, 100
// items about 2700. The comma goes in front of each item but the first, so zero items still give a
// valid empty array.
std::string jsonOf(size_t items) {
  std::string s = "{\"mangas\":[";
  for (size_t i = 0; i < items; ++i) s += (i ? ",{\"id\":" : "{\"id\":") + std::to_string(i) + ",\"title\":\"Série\"}";
  return s + "]}\n";
}

TEST(CompressJSON, NegotiationThroughTheServer) {
  testing::TempDir dir;
  const std::string big = jsonOf(100), small = jsonOf(2);
  // The table below expects the big body to be compressed and the small one left alone. These two
  // checks keep the fixtures on either side of 1024 bytes if jsonOf changes.
  ASSERT_GT(big.size(), 1024u);
  ASSERT_LT(small.size(), 1024u);
  // A page image on disk, served as a file body.
  const std::string image = dir.Str() + "/001.jpg";
  { std::ofstream(image) << std::string(4096, 'j'); }

  Router router;
  router.Use(CompressJSON());
  // Makes a handler that owns a copy of its body. The inner lambda must capture by value, because
  // the parameter is gone once the outer call returns.
  auto json = [](std::string body) {
    return [body](Request&) {
      Response r(200);
      r.headers.Set("Content-Type", "application/json");
      r.body = body;
      return r;
    };
  };
  router.Get("/big", json(big));
  router.Get("/small", json(small));
  // Captures by reference here and below are sound because big and image are declared before the
  // server and so outlive it.
  router.Get("/text", [&](Request&) { return Response::Text(200, big); });
  router.Get("/image", [&](Request& r) { return ServeFile(r, image); });
  router.Get("/error", [&](Request&) {
    Response r(404);
    r.headers.Set("Content-Type", "application/json");
    r.body = big;
    return r;
  });
  testing::TestServer srv(router.Build());
  testing::HttpClient c(srv.BaseURL());

  struct Case {
    std::string name, path, accept;
    bool gzipped;
    // True by default, since a JSON answer depends on Accept-Encoding even when it goes out
    // uncompressed. Only the text and image rows turn it off.
    bool vary = true;
  } cases[] = {
      {"no Accept-Encoding", "/big", "", false},
      {"gzip accepted", "/big", "gzip, deflate, br", true},
      {"q-values and case", "/big", "br;q=1, GZip;q=0.3", true},
      {"gzip refused", "/big", "gzip;q=0", false},
      {"only codings we do not offer", "/big", "br, zstd", false},
      {"star", "/big", "*", true},
      {"star refused, identity kept", "/big", "*;q=0, identity", false},
      {"malformed q refuses", "/big", "gzip;q=2", false},
      {"identity refused", "/big", "gzip;q=0.5, identity;q=0", true},
      // Nothing acceptable: the answer as it is, never an error in its place.
      {"identity refused, nothing else", "/big", "identity;q=0", false},
      {"small answer not worth it", "/small", "gzip", false},
      {"small answer, identity refused", "/small", "gzip, identity;q=0", true},
      {"error answers too", "/error", "gzip", true},
      {"not JSON", "/text", "gzip", false, false},
      {"page image never recompressed", "/image", "gzip", false, false},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    testing::HeaderList h;
    // An empty accept means that the header is not sent at all, not that it is sent with an empty
    // value.
    if (!cs.accept.empty()) h.push_back({"Accept-Encoding", cs.accept});
    auto r = c.Get(cs.path, h);
    EXPECT_EQ(r.Header("Content-Encoding"), cs.gzipped ? "gzip" : "");
    EXPECT_EQ(r.Header("Vary"), cs.vary ? "Accept-Encoding" : "");
    // The length must count the bytes on the wire, so for a gzipped answer it is the compressed
    // size.
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    std::string want = cs.path == "/small" ? small : cs.path == "/image" ? std::string(4096, 'j') : big;
    // The body is unpacked only where gzip is expected, which shows that compression loses nothing
    // and that the other answers arrive byte for byte.
    EXPECT_EQ(cs.gzipped ? gunzip(r.body) : r.body, want);
  }
  // A Range request for a page image is answered as ranges always are.
  auto part = c.Get("/image", {{"Accept-Encoding", "gzip"}, {"Range", "bytes=0-3"}});
  // Both ends of a byte range are included, so 0-3 is four bytes. Compressing them would break the
  // link between the range and the file's offsets.
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, "jjjj");
  EXPECT_FALSE(part.HasHeader("Content-Encoding"));
}

// A second call must leave the value as it is, while a Vary set earlier by something else is
// extended and not replaced.
TEST(CompressJSON, VaryIsAddedOnce) {
  Headers h;
  VaryOnAcceptEncoding(h);
  VaryOnAcceptEncoding(h);
  EXPECT_EQ(h.Get("Vary"), "Accept-Encoding");
  Headers o;
  o.Set("Vary", "Origin");
  VaryOnAcceptEncoding(o);
  EXPECT_EQ(o.Get("Vary"), "Origin, Accept-Encoding");
}

}  // namespace
}  // namespace korvel::http
