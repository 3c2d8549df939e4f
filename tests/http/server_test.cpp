// The server against real sockets on 127.0.0.1: keep-alive, limits, bodies,
// files, client disconnects and graceful shutdown. Time limits are shortened
// through ServerOptions so the tests stay quick.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <future>
#include <memory>
#include <set>
#include <thread>

#include "http/multipart.hpp"
#include "http/router.hpp"
#include "http/static.hpp"
#include "support/http_client.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace korvel::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::RawConnection;
using testing::TestServer;

// Log lines holding needle.
size_t countLines(util::MemorySink& sink, std::string_view needle) {
  size_t n = 0;
  for (auto& l : sink.Lines()) n += l.find(needle) != std::string::npos;
  return n;
}

// Status lines in a raw answer.
size_t answers(const std::string& raw) {
  size_t n = 0;
  for (size_t at = raw.find("HTTP/1.1 "); at != std::string::npos; at = raw.find("HTTP/1.1 ", at + 1)) ++n;
  return n;
}

ServerOptions quick() {
  ServerOptions o;
  o.read_header_timeout = 300ms;
  o.read_timeout = 2s;
  o.write_timeout = 2s;
  o.idle_timeout = 2s;
  return o;
}

Response echo(Request& r) {
  Response res = Response::Text(200, r.method + " " + r.path + " q=" + r.raw_query + " body=" + r.body);
  res.headers.Set("X-Remote", r.remote_addr);
  res.headers.Set("X-Peer", r.peer_addr);
  return res;
}

TEST(Server, AnswersOverKeepAliveWithDateAndLength) {
  TestServer srv(echo, quick());
  HttpClient c(srv.BaseURL());
  for (int i = 0; i < 3; ++i) {
    auto r = c.Get("/a%20b/c?x=1");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, "GET /a b/c q=x=1 body=");
    EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
    EXPECT_FALSE(r.Header("Date").empty());
    EXPECT_TRUE(r.Header("X-Peer").starts_with("127.0.0.1:"));
    EXPECT_EQ(r.Header("X-Remote"), r.Header("X-Peer"));
  }
  auto p = c.Post("/p", "{\"a\":1}");
  EXPECT_EQ(p.body, "POST /p q= body={\"a\":1}");
  auto h = c.Head("/x");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Length"), "16");  // of "HEAD /x q= body=", not sent
}

TEST(Server, PipelinedRequestsAndBadRequests) {
  TestServer srv(echo, quick());
  {
    RawConnection raw("127.0.0.1", srv.Port());
    ASSERT_TRUE(raw.Send("GET /one HTTP/1.1\r\nHost: x\r\n\r\nGET /two HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto& got = raw.ReadUntil("GET /two", 2s);
    EXPECT_NE(got.find("GET /one"), std::string::npos);
    EXPECT_NE(got.find("GET /two"), std::string::npos);
  }
  struct Case {
    std::string request;
    std::string status;
  } cases[] = {
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.status);
    RawConnection raw("127.0.0.1", srv.Port());
    raw.Send(c.request);
    EXPECT_TRUE(raw.WaitClosed(3s));
    EXPECT_TRUE(raw.Received().starts_with(c.status)) << raw.Received().substr(0, 80);
  }
}

TEST(Server, HeadersSlowerThanTheLimitAreCutOff) {
  TestServer srv(echo, quick());
  // Nothing at all after connecting.
  RawConnection silent("127.0.0.1", srv.Port());
  // A request line, then the headers trickling in.
  RawConnection slow("127.0.0.1", srv.Port());
  slow.Send("GET / HTTP/1.1\r\n");
  for (int i = 0; i < 6 && !slow.PeerClosed(); ++i) {
    slow.Send("X");
    slow.ReadUntil("never", 100ms);
  }
  EXPECT_TRUE(slow.WaitClosed(2s));
  EXPECT_EQ(slow.Received(), "");  // closed without an answer
  EXPECT_TRUE(silent.WaitClosed(2s));
  // A prompt client is still served.
  HttpClient c(srv.BaseURL());
  EXPECT_EQ(c.Get("/").status, 200);
}

TEST(Server, ExceptionInHandlerGives500AndServingGoesOn) {
  TestServer srv(
      [](Request& r) -> Response {
        if (r.path == "/boom") throw std::runtime_error("kaput");
        return Response::Text(200, "ok");
      },
      quick());
  HttpClient c(srv.BaseURL());
  auto b = c.Get("/boom");
  EXPECT_EQ(b.status, 500);
  EXPECT_EQ(b.body, "");
  EXPECT_EQ(c.Get("/fine").body, "ok");
}

// Quick routes run on the network thread: they are answered while every
// worker is busy, and a failure in one still gives a 500 on a live connection.
TEST(Server, QuickRoutesAnswerWhileWorkersAreBusy) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> entered{false};
  Router router;
  router.Get("/slow", [&](Request&) {
    entered = true;
    released.wait();
    return Response::Text(200, "slow");
  });
  router.Get(
      "/page/{id}", [](Request& r) { return Response::Text(200, "page " + r.Param("id")); }, Quick());
  router.Get(
      "/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); }, Quick());
  ServerOptions o = quick();
  o.workers = 1;
  TestServer srv(router.Build(), o);

  RawConnection blocker("127.0.0.1", srv.Port());
  ASSERT_TRUE(blocker.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(entered);

  HttpClient c(srv.BaseURL());
  EXPECT_EQ(c.Get("/page/7").body, "page 7");
  EXPECT_EQ(c.Get("/boom").status, 500);
  EXPECT_EQ(c.Get("/page/8").body, "page 8");
  {
    RawConnection raw("127.0.0.1", srv.Port());
    ASSERT_TRUE(raw.Send("GET /page/1 HTTP/1.1\r\nHost: x\r\n\r\nGET /page/2 HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto& got = raw.ReadUntil("page 2", 2s);
    EXPECT_NE(got.find("page 1"), std::string::npos);
  }
  release.set_value();
  EXPECT_NE(blocker.ReadUntil("slow", 2s).find("slow"), std::string::npos);
}

TEST(Server, MiddlewareHeadersGoOnEveryResponseUnlessTheHandlerSetsThem) {
  TestServer srv(
      [](Request& r) {
        r.response_headers.Set("X-Default", "mw");
        r.response_headers.Set("X-Own", "mw");
        Response res = Response::Text(200, "x");
        res.headers.Set("X-Own", "handler");
        return res;
      },
      quick());
  HttpClient c(srv.BaseURL());
  auto r = c.Get("/");
  EXPECT_EQ(r.Header("X-Default"), "mw");
  EXPECT_EQ(r.HeaderAll("X-Own"), std::vector<std::string>{"handler"});
}

TEST(Server, BufferedBodiesAreLimitedPlainHandler) {
  auto o = quick();
  o.max_body_bytes = 3 << 20;
  TestServer srv([](Request& r) { return Response::Text(200, std::to_string(r.body.size())); }, o);
  HttpClient c(srv.BaseURL());
  // Large enough for curl to ask "Expect: 100-continue".
  EXPECT_EQ(c.Post("/", std::string(2 << 20, 'a')).body, std::to_string(2 << 20));
  auto big = c.Post("/", std::string(4 << 20, 'a'));
  EXPECT_EQ(big.status, 413);
  // Chunked bodies over the limit too.
  RawConnection raw("127.0.0.1", srv.Port());
  std::string chunk(1 << 20, 'b');
  std::string req = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
  raw.Send(req);
  for (int i = 0; i < 4 && !raw.PeerClosed(); ++i) raw.Send(fmt::format("{:x}\r\n", chunk.size()) + chunk + "\r\n");
  raw.ReadUntil("\r\n\r\n", 3s);
  EXPECT_TRUE(raw.Received().starts_with("HTTP/1.1 413")) << raw.Received().substr(0, 60);
}

TEST(Server, StreamedUploadGoesToDiskThroughTheRoute) {
  testing::TempDir dir;
  Router router;
  router.Post(
      "/upload",
      [&](Request& r) {
        if (!r.body_reader) return Response::Text(500, "not streamed");
        auto saved = SaveFormFile(r, "archive", (dir / "up.bin").string(), 8 << 20);
        if (!saved) return Response::Text(400, saved.error().message);
        return Response::Text(200, fmt::format("{} {}", saved->filename, saved->size));
      },
      StreamedBody(6 << 20));
  router.Post("/buffered", [](Request& r) { return Response::Text(200, r.body_reader ? "streamed" : "buffered"); });
  // The buffered routes' cap (1 MiB by default) is smaller than the upload:
  // only the streamed route may take it.
  TestServer srv(router.Build(), quick());

  std::string payload(5 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  std::string body = "--BND\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"vol.cbz\"\r\n\r\n" +
                     payload + "\r\n--BND--\r\n";
  HttpClient c(srv.BaseURL());
  auto r = c.Post("/upload", body, {{"Content-Type", "multipart/form-data; boundary=BND"}});
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, fmt::format("vol.cbz {}", payload.size()));
  EXPECT_EQ(testing::ReadFile(dir / "up.bin"), payload);

  // Over the route's limit: the reader reports it and nothing stays on disk.
  std::string huge = "--BND\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"v.cbz\"\r\n\r\n" +
                     std::string(7 << 20, 'x') + "\r\n--BND--\r\n";
  auto over = c.Post("/upload", huge, {{"Content-Type", "multipart/form-data; boundary=BND"}});
  EXPECT_EQ(over.status, 400);
  EXPECT_NE(over.body.find("request body too large"), std::string::npos) << over.body;
  EXPECT_FALSE(std::filesystem::exists(dir / "up.bin"));

  HttpClient c2(srv.BaseURL());
  EXPECT_EQ(c2.Post("/buffered", "x").body, "buffered");
}

// An upload route outlives the whole-request limit as long as bytes keep
// coming, and its answer gets the full write limit after the body; a pause
// longer than its idle limit ends it, and other routes keep the old limit.
TEST(Server, UploadRoutesHaveAnIdleLimitInsteadOfTheWholeRequestLimit) {
  auto drain = [](Request& r) {
    std::array<char, 4096> buf{};
    uint64_t n = 0;
    while (true) {
      auto got = r.body_reader->Read(buf.data(), buf.size());
      if (!got) return Response::Text(400, got.error().message);
      if (*got == 0) break;
      n += *got;
    }
    return Response::Text(200, std::to_string(n));
  };
  Router router;
  router.Post("/upload", drain, Upload(1 << 20, 500ms));
  router.Post("/streamed", drain, StreamedBody(1 << 20));
  auto o = quick();
  o.read_timeout = 600ms;
  o.write_timeout = 400ms;
  TestServer srv(router.Build(), o);

  struct Case {
    std::string name, path;
    std::chrono::milliseconds pause;
    bool answered;
  };
  const Case cases[] = {
      // 12 pieces 150 ms apart: 1.8 s in all, three times the whole-request limit.
      {"steady upload", "/upload", 150ms, true},
      {"steady body on a plain streamed route", "/streamed", 150ms, false},
      {"upload pausing past its idle limit", "/upload", 900ms, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw("127.0.0.1", srv.Port());
    ASSERT_TRUE(raw.Connected());
    const int pieces = c.pause > 500ms ? 3 : 12;
    raw.Send(fmt::format("POST {} HTTP/1.1\r\nHost: x\r\nContent-Length: {}\r\n\r\n", c.path, pieces * 1000));
    for (int i = 0; i < pieces && !raw.PeerClosed(); ++i) {
      std::this_thread::sleep_for(c.pause);
      raw.Send(std::string(1000, 'u'));
    }
    raw.ReadUntil("\r\n\r\n", 3s);
    if (c.answered) {
      EXPECT_TRUE(raw.Received().starts_with("HTTP/1.1 200")) << raw.Received();
      raw.ReadUntil(std::to_string(pieces * 1000), 2s);
      EXPECT_NE(raw.Received().find("\r\n\r\n" + std::to_string(pieces * 1000)), std::string::npos);
    } else {
      EXPECT_FALSE(raw.Received().starts_with("HTTP/1.1 200")) << raw.Received();
    }
  }
}

TEST(Server, FilesAreSentFromDiskWithRanges) {
  testing::TempDir dir;
  std::string content(3 << 20, '\0');
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('a' + i % 26);
  auto path = dir.Write("page.jpg", content).string();
  std::atomic<int> done{0};
  TestServer srv(
      [&](Request& r) {
        Response res = ServeFile(r, path);
        if (res.file) res.file->on_done = [&] { ++done; };
        return res;
      },
      quick());
  HttpClient c(srv.BaseURL());
  auto all = c.Get("/p");
  EXPECT_EQ(all.status, 200);
  EXPECT_EQ(all.body, content);
  EXPECT_EQ(all.Header("Content-Type"), "image/jpeg");
  auto part = c.Get("/p", {{"Range", "bytes=1000000-1000009"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, content.substr(1000000, 10));
  auto head = c.Head("/p");
  EXPECT_EQ(head.Header("Content-Length"), std::to_string(content.size()));
  auto again = c.Get("/p", {{"If-Modified-Since", all.Header("Last-Modified")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_EQ(again.body, "");
  EXPECT_EQ(done.load(), 3);  // every file response reports its end
}

TEST(Server, ClientGoingAwayCancelsTheRequestContext) {
  std::promise<bool> cancelled;
  std::atomic<bool> entered{false};
  TestServer srv(
      [&](Request& r) {
        entered = true;
        bool ended = !r.ctx.Sleep(5000ms);
        cancelled.set_value(ended);
        return Response::Text(200, "late");
      },
      quick());
  {
    RawConnection raw("127.0.0.1", srv.Port());
    raw.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 100 && !entered; ++i) std::this_thread::sleep_for(10ms);
  }  // closed
  auto f = cancelled.get_future();
  ASSERT_EQ(f.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(f.get());
}

TEST(Server, ShutdownClosesIdleConnectionsAndFinishesInFlightRequests) {
  std::atomic<bool> entered{false};
  TestServer srv(
      [&](Request& r) {
        if (r.path == "/slow") {
          entered = true;
          std::this_thread::sleep_for(400ms);
        }
        return Response::Text(200, "done " + r.path);
      },
      quick());
  // An idle keep-alive connection.
  HttpClient idle(srv.BaseURL());
  ASSERT_EQ(idle.Get("/warm").status, 200);
  // A request in flight when shutdown starts.
  std::promise<testing::HttpResponse> slow;
  std::thread t([&] {
    HttpClient c(srv.BaseURL());
    slow.set_value(c.Get("/slow"));
  });
  for (int i = 0; i < 200 && !entered; ++i) std::this_thread::sleep_for(5ms);
  auto start = std::chrono::steady_clock::now();
  auto r = srv.Shutdown(10s);
  auto took = std::chrono::steady_clock::now() - start;
  t.join();
  EXPECT_TRUE(r) << r.error().message;
  EXPECT_TRUE(srv.ServeResult());
  EXPECT_LT(took, 5s);  // nowhere near the limit: the idle connection did not hold it
  auto s = slow.get_future().get();
  EXPECT_EQ(s.status, 200);
  EXPECT_EQ(s.body, "done /slow");
  EXPECT_EQ(s.Header("Connection"), "close");
}

// Bodies are read only once routing and the route's middleware let the
// request through: a refused request is answered, its body is never read nor
// parsed as a request, and the connection closes.
TEST(Server, BodiesAreReadOnlyAfterRoutingAndGuards) {
  std::atomic<int> leaked{0}, echoed{0};
  Router router;
  router.Group([&](Router& g) {
    g.Use([](Handler next) -> Handler {
      return [next](Request& r) {
        if (r.headers.Get("X-Key") != "ok") return Response::Text(401, "no");
        if (r.body_reader == nullptr && r.headers.Has("Content-Length")) return Response::Text(500, "read too early");
        return next(r);
      };
    });
    g.Post("/guarded", [&](Request& r) {
      ++echoed;
      return Response::Text(200, "got " + r.body);
    });
  });
  router.Get("/leak", [&](Request&) {
    ++leaked;
    return Response::Text(200, "leaked");
  });
  TestServer srv(router.Build(), quick());

  // A body that is itself a request: only a server that skipped over it
  // without reading could answer it.
  const std::string inner = "GET /leak HTTP/1.1\r\nHost: x\r\n\r\n";
  struct Case {
    std::string name, method, path, extra;
    std::string status;
  } cases[] = {
      {"guard refuses", "POST", "/guarded", "", "HTTP/1.1 401"},
      {"unknown path", "POST", "/nowhere", "X-Key: ok\r\n", "HTTP/1.1 404"},
      {"wrong method", "PUT", "/guarded", "X-Key: ok\r\n", "HTTP/1.1 405"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (bool chunked : {false, true}) {
      SCOPED_TRACE(chunked ? "chunked" : "length");
      RawConnection raw("127.0.0.1", srv.Port());
      std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: x\r\n" + c.extra;
      if (chunked)
        req += fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", inner.size(), inner);
      else
        req += fmt::format("Content-Length: {}\r\n\r\n{}", inner.size(), inner);
      ASSERT_TRUE(raw.Send(req));
      EXPECT_TRUE(raw.WaitClosed(3s));
      EXPECT_TRUE(raw.Received().starts_with(c.status)) << raw.Received().substr(0, 80);
      EXPECT_NE(raw.Received().find("Connection: close"), std::string::npos);
      EXPECT_EQ(answers(raw.Received()), 1u) << raw.Received();
    }
  }
  EXPECT_EQ(leaked.load(), 0);
  EXPECT_EQ(echoed.load(), 0);

  // Let through: the body is read, and the connection stays usable.
  RawConnection ok("127.0.0.1", srv.Port());
  ASSERT_TRUE(
      ok.Send("POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nContent-Length: 5\r\n\r\nhello"
              "POST /guarded HTTP/1.1\r\nHost: x\r\nX-Key: ok\r\nTransfer-Encoding: chunked\r\n\r\n"
              "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  auto& got = ok.ReadUntil("got abcde", 3s);
  EXPECT_NE(got.find("got hello"), std::string::npos) << got;
  EXPECT_NE(got.find("got abcde"), std::string::npos) << got;
  EXPECT_FALSE(ok.PeerClosed());
}

TEST(Server, EachRouteHasItsOwnBodyCap) {
  Router router;
  auto size = [](Request& r) { return Response::Text(200, std::to_string(r.body.size())); };
  router.Post("/default", size);
  RouteOptions small;
  small.body_limit = 10;
  router.Post("/small", size, small);
  TestServer srv(router.Build(), quick());
  HttpClient c(srv.BaseURL());
  struct Case {
    std::string path;
    size_t bytes;
    long status;
  } cases[] = {
      {"/default", 1 << 20, 200},
      {"/default", (1 << 20) + 1, 413},
      {"/small", 10, 200},
      {"/small", 11, 413},
  };
  for (auto& k : cases) {
    SCOPED_TRACE(k.path + " " + std::to_string(k.bytes));
    HttpClient fresh(srv.BaseURL());
    auto r = fresh.Post(k.path, std::string(k.bytes, 'a'));
    EXPECT_EQ(r.status, k.status) << r.error;
    if (k.status == 200) {
      EXPECT_EQ(r.body, std::to_string(k.bytes));
    }
  }
  // A chunked body gives no size up front: cut off once over the cap.
  RawConnection raw("127.0.0.1", srv.Port());
  raw.Send(
      "POST /small HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: "
      "chunked\r\n\r\n8\r\naaaaaaaa\r\n8\r\naaaaaaaa\r\n0\r\n\r\n");
  EXPECT_TRUE(raw.WaitClosed(3s));
  EXPECT_TRUE(raw.Received().starts_with("HTTP/1.1 413")) << raw.Received().substr(0, 60);
}

// Ways of framing a body that two parties could read differently are
// refused: the request is answered 400, the connection closed, and what
// followed is never answered as a request of its own.
TEST(Server, AmbiguousBodyFramingIsRefused) {
  std::atomic<int> smuggled{0};
  Router router;
  router.Post("/p", [](Request& r) { return Response::Text(200, "body " + r.body); });
  router.Get("/smuggled", [&](Request&) {
    ++smuggled;
    return Response::Text(200, "smuggled");
  });
  TestServer srv(router.Build(), quick());
  const std::string next = "GET /smuggled HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string chunkedNext = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", next.size(), next);
  struct Case {
    std::string name, headers, body;
  } cases[] = {
      {"gzip", "Transfer-Encoding: gzip\r\n", next},
      {"chunked then gzip", "Transfer-Encoding: chunked, gzip\r\n", chunkedNext},
      {"gzip then chunked", "Transfer-Encoding: gzip, chunked\r\n", chunkedNext},
      {"identity", "Transfer-Encoding: identity\r\n", next},
      {"two fields", "Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n", chunkedNext},
      {"chunked and length", "Transfer-Encoding: chunked\r\nContent-Length: 3\r\n", "0\r\n\r\n" + next},
      {"length and chunked", "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n", "0\r\n\r\n" + next},
      {"gzip and length", "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n", next},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection raw("127.0.0.1", srv.Port());
    ASSERT_TRUE(raw.Send("POST /p HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n" + c.body));
    EXPECT_TRUE(raw.WaitClosed(3s));
    EXPECT_TRUE(raw.Received().starts_with("HTTP/1.1 400")) << raw.Received().substr(0, 80);
    EXPECT_EQ(answers(raw.Received()), 1u) << raw.Received();
  }
  {
    SCOPED_TRACE("chunked in HTTP/1.0");
    RawConnection raw("127.0.0.1", srv.Port());
    ASSERT_TRUE(raw.Send("POST /p HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n" + chunkedNext));
    EXPECT_TRUE(raw.WaitClosed(3s));
    EXPECT_TRUE(raw.Received().starts_with("HTTP/1.1 400")) << raw.Received().substr(0, 80);
  }
  EXPECT_EQ(smuggled.load(), 0);
  // Plain chunked is fine.
  RawConnection raw("127.0.0.1", srv.Port());
  raw.Send("POST /p HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nok\r\n0\r\n\r\n");
  EXPECT_NE(raw.ReadUntil("body ok", 3s).find("body ok"), std::string::npos);
}

// The server's own error answers: the API's JSON envelope under /api/, plain
// text elsewhere.
TEST(Server, OwnErrorsUnderApiAreJson) {
  TestServer srv(echo, quick());
  struct Case {
    std::string request, status, body;
  } cases[] = {
      {"GET /api/v1/a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400",
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Requête invalide\"}}\n"},
      {"POST /api/v1/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 400",
       "{\"error\":{\"code\":\"bad_request\",\"message\":\"Requête invalide\"}}\n"},
      {"GET /api/v1/x HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(70000, 'a') + "\r\n\r\n", "HTTP/1.1 431",
       "{\"error\":{\"code\":\"headers_too_large\",\"message\":\"En-têtes de requête trop volumineux\"}}\n"},
      {"GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "400 Bad Request"},
      {"GET /apix%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400", "400 Bad Request"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 40));
    RawConnection raw("127.0.0.1", srv.Port());
    raw.Send(c.request);
    EXPECT_TRUE(raw.WaitClosed(3s));
    auto& got = raw.Received();
    EXPECT_TRUE(got.starts_with(c.status)) << got.substr(0, 80);
    auto split = got.find("\r\n\r\n");
    ASSERT_NE(split, std::string::npos);
    EXPECT_EQ(got.substr(split + 4), c.body);
    bool json = c.body.starts_with("{");
    EXPECT_NE(got.find(json ? "Content-Type: application/json" : "Content-Type: text/plain"), std::string::npos);
  }
}

// A response's own "Connection: keep-alive" (the event stream sets it) is
// sent when the connection does stay open, never when the server closes it.
TEST(Server, ResponseConnectionHeaderFollowsTheConnection) {
  TestServer srv(
      [](Request& r) {
        Response res = Response::Text(200, "x");
        res.headers.Set("Connection", r.path == "/close" ? "close" : "keep-alive");
        return res;
      },
      quick());
  {
    RawConnection raw("127.0.0.1", srv.Port());
    raw.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n");
    auto& got = raw.ReadUntil("\r\n\r\nx", 2s);
    EXPECT_NE(got.find("Connection: keep-alive\r\n"), std::string::npos) << got;
    EXPECT_EQ(got.find("Connection: close"), std::string::npos) << got;
    raw.Clear();
    // The client asks to close: the handler cannot keep the connection open.
    raw.Send("GET /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(raw.WaitClosed(2s));
    EXPECT_NE(raw.Received().find("Connection: close\r\n"), std::string::npos) << raw.Received();
    EXPECT_EQ(raw.Received().find("keep-alive"), std::string::npos) << raw.Received();
  }
  {
    // The handler asks to close: the connection ends after its answer.
    RawConnection raw("127.0.0.1", srv.Port());
    raw.Send("GET /close HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_TRUE(raw.WaitClosed(2s));
    EXPECT_NE(raw.Received().find("Connection: close\r\n"), std::string::npos) << raw.Received();
  }
}

// A route may lift the write limit: its whole answer comes even when the
// handler ran past the limit, where another route's is cut off.
TEST(Server, RouteWithoutWriteLimitAnswersAfterTheLimit) {
  const std::string big(16 << 20, 'z');  // more than the socket buffers take at once
  auto slow = [&](Request&) {
    std::this_thread::sleep_for(700ms);
    return Response::Text(200, big);
  };
  Router router;
  router.Post("/limited", slow);
  router.Post("/unlimited", slow, NoWriteTimeout());
  auto o = quick();
  o.write_timeout = 300ms;
  TestServer srv(router.Build(), o);
  HttpClient c(srv.BaseURL());
  auto ok = c.Post("/unlimited", "{}");
  EXPECT_EQ(ok.status, 200) << ok.error;
  EXPECT_EQ(ok.body.size(), big.size());
  HttpClient c2(srv.BaseURL());
  EXPECT_NE(c2.Post("/limited", "{}").body.size(), big.size());
}

// Beyond the cap, connections wait until one ends; the warning is logged
// once, not for every waiting connection.
TEST(Server, ConnectionsBeyondTheCapWait) {
  auto sink = std::make_shared<util::MemorySink>();
  auto o = quick();
  o.read_header_timeout = 10s;
  o.idle_timeout = 10s;
  o.max_connections = 2;
  TestServer srv(echo, o, std::make_shared<util::Logger>(sink));
  auto a = std::make_unique<RawConnection>("127.0.0.1", srv.Port());
  RawConnection b("127.0.0.1", srv.Port());
  ASSERT_TRUE(a->Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(a->ReadUntil("GET /a", 2s).find("GET /a"), std::string::npos);
  ASSERT_TRUE(b.Send("GET /b HTTP/1.1\r\nHost: x\r\n\r\n"));
  ASSERT_NE(b.ReadUntil("GET /b", 2s).find("GET /b"), std::string::npos);

  std::vector<std::unique_ptr<RawConnection>> waiting;
  for (int i = 0; i < 3; ++i) {
    waiting.push_back(std::make_unique<RawConnection>("127.0.0.1", srv.Port()));
    ASSERT_TRUE(waiting.back()->Send(fmt::format("GET /w{} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", i)));
  }
  EXPECT_EQ(waiting[0]->ReadUntil("GET /w", 300ms), "");
  EXPECT_EQ(countLines(*sink, "http_connections_full"), 1u);
  // Each connection that ends lets one more in.
  a.reset();
  b.Close();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(waiting[i]->WaitClosed(3s));
    EXPECT_NE(waiting[i]->Received().find(fmt::format("GET /w{}", i)), std::string::npos);
  }
  EXPECT_EQ(countLines(*sink, "http_connections_full"), 1u);
}

// Memory taken by large bodies goes back to the system soon after, once for
// a burst rather than once per request; small bodies never cause it.
TEST(Server, LargeBodiesLeadToOneMemoryTrim) {
  auto sink = std::make_shared<util::MemorySink>();
  Router router;
  RouteOptions roomy;
  roomy.body_limit = 8 << 20;
  router.Post(
      "/up", [](Request& r) { return Response::Text(200, std::to_string(r.body.size())); }, roomy);
  TestServer srv(router.Build(), quick(), std::make_shared<util::Logger>(sink, util::Level::Debug));
  HttpClient c(srv.BaseURL());
  for (int i = 0; i < 20; ++i) ASSERT_EQ(c.Post("/up", "{}").status, 200);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(c.Post("/up", std::string(4 << 20, 'a')).body, std::to_string(4 << 20));
  for (int i = 0; i < 500 && !sink->Contains("http_memory_trimmed"); ++i) std::this_thread::sleep_for(10ms);
  size_t trims = countLines(*sink, "http_memory_trimmed");
  EXPECT_GE(trims, 1u);
  EXPECT_LE(trims, 3u);
}

// A handler stuck in a blocking call that ignores its context (opening a
// FIFO nobody writes to) holds neither Shutdown nor the server's end: its
// thread is left behind with a warning.
TEST(Server, StuckHandlerDoesNotHoldShutdown) {
  testing::TempDir dir;
  const std::string fifo = (dir / "never").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Outlive the server: the stuck thread touches them when it is let go.
  auto entered = std::make_shared<std::atomic<bool>>(false);
  auto left = std::make_shared<std::atomic<bool>>(false);
  auto sink = std::make_shared<util::MemorySink>();
  auto o = quick();
  o.worker_stop_limit = 300ms;
  auto srv = std::make_unique<TestServer>(
      [entered, left, fifo](Request&) {
        *entered = true;
        int fd = ::open(fifo.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
        *left = true;
        return Response::Text(200, "unblocked");
      },
      o, std::make_shared<util::Logger>(sink));
  RawConnection raw("127.0.0.1", srv->Port());
  ASSERT_TRUE(raw.Send("GET /stuck HTTP/1.1\r\nHost: x\r\n\r\n"));
  for (int i = 0; i < 400 && !*entered; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(*entered);

  auto start = std::chrono::steady_clock::now();
  auto r = srv->Shutdown(200ms);
  EXPECT_FALSE(r);  // the limit ran out
  srv.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_TRUE(raw.WaitClosed(2s));
  EXPECT_FALSE(*left);
  EXPECT_TRUE(sink->Contains("http_workers_abandoned"));
  EXPECT_TRUE(sink->Contains("count=1"));

  // Let the thread go so nothing outlives the test.
  int w = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(w, 0);
  for (int i = 0; i < 1000 && !*left; ++i) std::this_thread::sleep_for(5ms);
  ::close(w);
  EXPECT_TRUE(*left);
}

}  // namespace
}  // namespace korvel::http
