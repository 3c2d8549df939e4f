// The request head parser on bytes alone: what it reads, the framing it
// decides, and every head it refuses (the ways two parties could disagree
// on where a body ends first among them).
#include "http/request_head.hpp"

#include <gtest/gtest.h>

#include <string>

namespace korvel::http {
namespace {

TEST(RequestHead, ReadsRequestLineHeadersAndFraming) {
  using Body = RequestHead::Body;
  struct Case {
    std::string name, bytes;
    std::string method, target, path, query;
    // Major and minor digits together: 11 for HTTP/1.1 and 10 for HTTP/1.0.
    unsigned version;
    // Without a Connection header, 1.1 keeps the connection open and 1.0 closes it; the close and
    // keep-alive rows reverse that.
    bool keep_alive;
    Body body;
    // A Content-Length of 0 is reported as Body::None, so Body::Length goes with a length above
    // zero.
    uint64_t length;
    bool expect_continue;
  } cases[] = {
      {"get", "GET /a%20b/c?x=1&y HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/a%20b/c?x=1&y", "/a b/c", "x=1&y", 11, true,
       Body::None, 0, false},
      {"absolute form", "GET http://h:1/x?q HTTP/1.1\r\nHost: h\r\n\r\n", "GET", "/x?q", "/x", "q", 11, true,
       Body::None, 0, false},
      {"length", "POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\n", "POST", "/p", "/p", "", 11, true,
       Body::Length, 5, false},
      {"empty length", "POST /p HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "POST", "/p", "/p", "", 11, true, Body::None, 0,
       false},
      {"chunked", "POST /p HTTP/1.1\r\nTransfer-Encoding: Chunked \r\nExpect: 100-continue\r\n\r\n", "POST", "/p", "/p",
       "", 11, true, Body::Chunked, 0, true},
      {"close", "GET / HTTP/1.1\r\nConnection: close\r\n\r\n", "GET", "/", "/", "", 11, false, Body::None, 0, false},
      {"http/1.0", "GET / HTTP/1.0\r\n\r\n", "GET", "/", "/", "", 10, false, Body::None, 0, false},
      {"http/1.0 keep-alive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", "GET", "/", "/", "", 10, true,
       Body::None, 0, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Stands for body bytes or a next request already in the buffer. The parser must stop at the
    // blank line, so consumed equals the size of the head without this tail.
    std::string bytes = c.bytes + "LEFTOVER";
    auto p = ParseRequestHead(bytes);
    ASSERT_EQ(p.kind, HeadParse::Done) << p.status;
    EXPECT_EQ(p.consumed, c.bytes.size());
    EXPECT_EQ(p.head.method, c.method);
    EXPECT_EQ(p.head.target, c.target);
    EXPECT_EQ(p.head.path, c.path);
    EXPECT_EQ(p.head.raw_query, c.query);
    EXPECT_EQ(p.head.version, c.version);
    EXPECT_EQ(p.head.keep_alive, c.keep_alive);
    EXPECT_EQ(p.head.body, c.body);
    EXPECT_EQ(p.head.content_length, c.length);
    EXPECT_EQ(p.head.expect_continue, c.expect_continue);
  }
  // Repeated names stay separate fields, hence three in all. Get ignores case and answers the
  // first value, so X-A gives 1 and not 2.
  auto p = ParseRequestHead("GET / HTTP/1.1\r\nX-A: 1\r\nx-a: 2\r\nCookie: k=v\r\n\r\n");
  ASSERT_EQ(p.kind, HeadParse::Done);
  EXPECT_EQ(p.head.headers.All().size(), 3u);
  EXPECT_EQ(p.head.headers.Get("X-A"), "1");
  EXPECT_EQ(p.head.headers.Get("cookie"), "k=v");
}

TEST(RequestHead, RefusesAmbiguousFramingAndBadHeads) {
  // Ends after the Host line without the blank line, so each row can add its own headers and close
  // the head itself.
  const std::string line = "POST /api/v1/x?y HTTP/1.1\r\nHost: h\r\n";
  struct Case {
    std::string name, bytes;
    int status;
    // The path is filled in on failure as well, as far as it could be read. The query is cut off,
    // a bad escape stays raw as in /a%zz, and for a line that is not HTTP it is simply the second
    // word.
    std::string path;
  } cases[] = {
      {"gzip only", line + "Transfer-Encoding: gzip\r\n\r\n", 400, "/api/v1/x"},
      {"chunked not last", line + "Transfer-Encoding: chunked, gzip\r\n\r\n", 400, "/api/v1/x"},
      {"gzip then chunked", line + "Transfer-Encoding: gzip, chunked\r\n\r\n", 400, "/api/v1/x"},
      {"identity", line + "Transfer-Encoding: identity\r\n\r\n", 400, "/api/v1/x"},
      {"two fields", line + "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "/api/v1/x"},
      {"two chunked", line + "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "/api/v1/x"},
      {"chunked then length", line + "Transfer-Encoding: chunked\r\nContent-Length: 4\r\n\r\n", 400, "/api/v1/x"},
      {"length then chunked", line + "Content-Length: 4\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "/api/v1/x"},
      {"gzip and length", line + "Transfer-Encoding: gzip\r\nContent-Length: 4\r\n\r\n", 400, "/api/v1/x"},
      {"chunked in 1.0", "POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n", 400, "/p"},
      {"two lengths", line + "Content-Length: 4\r\nContent-Length: 5\r\n\r\n", 400, "/api/v1/x"},
      {"bad length", line + "Content-Length: 4x\r\n\r\n", 400, "/api/v1/x"},
      {"bad escape", "GET /a%zz HTTP/1.1\r\n\r\n", 400, "/a%zz"},
      {"asterisk", "OPTIONS * HTTP/1.1\r\n\r\n", 400, "*"},
      {"garbage", "NOT HTTP AT ALL\r\n\r\n", 400, "HTTP"},
      {"bare line feeds", "GET / HTTP/1.1\nHost: h\n\n", 400, "/"},
      {"huge", "GET /api/v1/big HTTP/1.1\r\nX: " + std::string(kRequestHeadLimit, 'a') + "\r\n\r\n", 431,
       "/api/v1/big"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseRequestHead(c.bytes);
    EXPECT_EQ(p.kind, HeadParse::Failed);
    // An oversized head gives 431, the other refusals 400.
    EXPECT_EQ(p.status, c.status);
    EXPECT_EQ(p.path, c.path);
  }
  // Not there yet: more bytes are needed, up to the limit.
  EXPECT_EQ(ParseRequestHead("GET / HTTP/1.1\r\nHost: h\r\n").kind, HeadParse::Incomplete);
  // Also without its blank line, but already past the limit. It must fail and not ask for more, or
  // a client that never ends its head would be read without bound.
  auto over = ParseRequestHead("GET / HTTP/1.1\r\nX: " + std::string(kRequestHeadLimit, 'a'));
  EXPECT_EQ(over.kind, HeadParse::Failed);
  EXPECT_EQ(over.status, 431);
}

// The end is the offset just past the blank line: 14 characters of request line and two line
// breaks of 2 give 18. Bare line feeds count as an end here, although ParseRequestHead then
// refuses such a head with 400. Without a blank line the answer is npos.
TEST(RequestHead, FindsTheEndOfTheHead) {
  struct Case {
    std::string bytes;
    // The search starts at from, yet end is still counted from the start of the bytes: from 14 the
    // answer is 18 and not 4.
    size_t from, end;
  } cases[] = {
      {"GET / HTTP/1.1\r\n\r\nbody", 0, 18},
      {"GET / HTTP/1.1\r\nA: b\r\n\r\n", 0, 24},
      {"GET / HTTP/1.1\n\nx", 0, 16},
      {"GET / HTTP/1.1\r\nA: b\r\n", 0, std::string::npos},
      {"GET / HTTP/1.1\r\n\r", 0, std::string::npos},
      {"GET / HTTP/1.1\r\n\r\n", 14, 18},  // resumed search sees a blank line split across reads
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    EXPECT_EQ(FindHeadEnd(c.bytes, c.from), c.end);
  }
}

}  // namespace
}  // namespace korvel::http
