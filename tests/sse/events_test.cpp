// The event stream over the real server: framing, the write limit, clients
// going away, and graceful shutdown with a stream open.
#include "api/handlers/events_handler.hpp"

#include <gtest/gtest.h>

#include <thread>

#include "sse/hub.hpp"
#include "support/http_client.hpp"
#include "support/test_server.hpp"

namespace korvel::handlers {
namespace {

using namespace std::chrono_literals;
using testing::RawConnection;
using testing::TestServer;

constexpr std::string_view kRequest = "GET /api/v1/events HTTP/1.1\r\nHost: x\r\n\r\n";

http::ServerOptions shortLimits() {
  http::ServerOptions o;
  o.write_timeout = 300ms;  // a stream must outlive it
  o.read_timeout = 300ms;
  o.idle_timeout = 300ms;
  o.workers = 1;  // an open stream must not hold the only worker
  return o;
}

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 3s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

struct Fixture {
  std::shared_ptr<sse::Hub> hub = std::make_shared<sse::Hub>();
  EventsHandler events{hub};
  TestServer srv{[this](http::Request& r) {
                   if (r.path == "/api/v1/events") return events.Stream(r);
                   return http::Response::Text(200, "other");
                 },
                 shortLimits()};
};

TEST(Events, StreamsEventsPastTheWriteLimitWithoutHoldingAWorker) {
  Fixture f;
  RawConnection c("127.0.0.1", f.srv.Port());
  ASSERT_TRUE(c.Send(kRequest));
  // Headers come at once, before any event.
  auto& head = c.ReadUntil("\r\n\r\n", 2s);
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("Content-Type: text/event-stream\r\n"), std::string::npos);
  EXPECT_NE(head.find("Cache-Control: no-cache\r\n"), std::string::npos);
  EXPECT_NE(head.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
  ASSERT_TRUE(waitFor([&] { return f.hub->Subscribers() == 1; }));

  // The single worker is free for other requests while the stream is open.
  testing::HttpClient other(f.srv.BaseURL());
  EXPECT_EQ(other.Get("/x").body, "other");

  c.Clear();
  f.hub->Broadcast("download.updated");
  EXPECT_NE(c.ReadUntil("data: {}\n\n", 2s).find("event: download.updated\ndata: {}\n\n"), std::string::npos);

  // Well past the write (and read and idle) limits, the stream still delivers.
  std::this_thread::sleep_for(900ms);
  c.Clear();
  f.hub->Broadcast("library.updated");
  EXPECT_NE(c.ReadUntil("data: {}\n\n", 2s).find("event: library.updated\ndata: {}\n\n"), std::string::npos);
  EXPECT_FALSE(c.PeerClosed());
}

TEST(Events, ClientGoingAwayRemovesItsQueue) {
  Fixture f;
  {
    RawConnection c("127.0.0.1", f.srv.Port());
    c.Send(kRequest);
    c.ReadUntil("\r\n\r\n", 2s);
    ASSERT_TRUE(waitFor([&] { return f.hub->Subscribers() == 1; }));
  }
  // Nothing is broadcast: the server notices the closed socket by itself.
  EXPECT_TRUE(waitFor([&] { return f.hub->Subscribers() == 0; }));
  f.hub->Broadcast("library.updated");  // skips the gone client without trouble
}

TEST(Events, GracefulShutdownWaitsForOpenStreamsUntilItsLimit) {
  Fixture f;
  RawConnection c("127.0.0.1", f.srv.Port());
  c.Send(kRequest);
  c.ReadUntil("\r\n\r\n", 2s);
  ASSERT_TRUE(waitFor([&] { return f.hub->Subscribers() == 1; }));

  std::atomic<bool> finished{false};
  Result<void> result;
  auto start = std::chrono::steady_clock::now();
  std::thread t([&] {
    result = f.srv.Shutdown(700ms);
    finished = true;
  });
  // Meanwhile the stream is not ended by the shutdown itself.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(finished);
  c.Clear();
  f.hub->Broadcast("download.updated");
  EXPECT_NE(c.ReadUntil("data: {}\n\n", 300ms).find("event: download.updated"), std::string::npos);
  t.join();
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 700ms);
  EXPECT_LT(took, 5s);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "context deadline exceeded");
  // Then the stream is closed and unsubscribed.
  EXPECT_TRUE(c.WaitClosed(2s));
  EXPECT_TRUE(waitFor([&] { return f.hub->Subscribers() == 0; }));
}

}  // namespace
}  // namespace korvel::handlers
