// The server against real sockets on 127.0.0.1: keep-alive, limits, bodies,
// files, client disconnects and graceful shutdown. Time limits are shortened
// through ServerOptions so the tests stay quick.
#include "http/server.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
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
  router.Get("/page/{id}", [](Request& r) { return Response::Text(200, "page " + r.Param("id")); },
             Quick());
  router.Get("/boom", [](Request&) -> Response { throw std::runtime_error("kaput"); }, Quick());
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

TEST(Server, BufferedBodiesAreLimited) {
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
  router.Post("/upload", [&](Request& r) {
    if (!r.body_reader) return Response::Text(500, "not streamed");
    auto saved = SaveFormFile(r, "archive", (dir / "up.bin").string(), 8 << 20);
    if (!saved) return Response::Text(400, saved.error().message);
    return Response::Text(200, fmt::format("{} {}", saved->filename, saved->size));
  }, StreamedBody(6 << 20));
  router.Post("/buffered", [](Request& r) { return Response::Text(200, r.body_reader ? "streamed" : "buffered"); });
  auto o = quick();
  o.max_body_bytes = 1 << 20;  // smaller than the upload: only the streamed route may take it
  TestServer srv(router.Build(), o);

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

}  // namespace
}  // namespace korvel::http
