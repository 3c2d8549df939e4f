/*
 * Runs the HTTP client against a fake server and checks what callers get: whole answers from Do,
 * chunks from Stream, and errors for oversized bodies, refusing callbacks, cancellation, deadlines
 * and dropped connections. Every test creates its own fake and client, and sets up files and
 * behaviours before sending. The delayed answers take far longer than the limits under test, so a
 * transfer that ignores its context or timeout cannot pass.
 */
#include "httpclient/client.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "support/fake_suwayomi.hpp"

namespace korvel::httpclient {
namespace {

using namespace std::chrono_literals;
using testing::FakeSuwayomi;

// A GraphQL message the fake accepts, to hold a call open with a delay.
Request pingRequest(const FakeSuwayomi& fake) {
  Request req;
  req.method = "POST";
  req.url = fake.BaseURL() + "/api/graphql";
  req.headers = {{"Content-Type", "application/json"}};
  req.body = R"({"query":"{ aboutServer { version } }","variables":null})";
  return req;
}

// A 404 is an answer and not an error: the result is still true, and it is for the caller to look
// at the status.
TEST(HttpClient, AnswersWithStatusHeadersAndBody) {
  FakeSuwayomi fake;
  fake.SetFile("/cover.jpg", "image/jpeg", "JPEGDATA");
  Client client;
  struct Case {
    std::string path;
    int status;
    std::string status_text, body;
  };
  const Case cases[] = {{"/cover.jpg", 200, "200 OK", "JPEGDATA"}, {"/missing", 404, "404 Not Found", "not found"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request req;
    req.url = fake.BaseURL() + c.path;
    auto r = client.Do(util::Context::Background(), req);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->status_text, c.status_text);
    EXPECT_EQ(r->body, c.body);
  }
  Request req;
  req.url = fake.BaseURL() + "/cover.jpg";
  // HTTP header names are case-insensitive, so the lower-case name must find the value.
  EXPECT_EQ(client.Do(util::Context::Background(), req)->Header("content-type"), "image/jpeg");
}

TEST(HttpClient, CapsWhatItKeeps) {
  FakeSuwayomi fake;
  fake.SetFile("/big", "application/octet-stream", std::string(10000, 'x'));
  Client client;
  Request req;
  req.url = fake.BaseURL() + "/big";
  // The answer is ten times this cap. The call must fail as a whole and not hand back the first
  // 1000 bytes as if they were complete.
  req.max_body = 1000;
  auto r = client.Do(util::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "answer larger than 1000 bytes");
}

TEST(HttpClient, StreamsTheBodyAfterOneHead) {
  FakeSuwayomi fake;
  std::string payload(300000, 'a');
  // A cycling alphabet instead of one repeated letter lets the final comparison notice chunks
  // joined in the wrong order.
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>('a' + i % 26);
  fake.SetFile("/page.png", "image/png", payload);
  Client client;
  Request req;
  req.url = fake.BaseURL() + "/page.png";
  int heads = 0;
  std::string got;
  auto r = client.Stream(
      util::Context::Background(), req,
      [&](const Response& h) -> Result<void> {
        ++heads;
        EXPECT_EQ(h.status, 200);
        // The head callback must run before any chunk arrives, so that a caller can decide on the
        // status before it takes data.
        EXPECT_TRUE(got.empty());
        return {};
      },
      [&](std::string_view chunk) -> Result<void> {
        got.append(chunk);
        return {};
      });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(heads, 1);
  EXPECT_EQ(got, payload);
  // The chunks went to the callback, so the returned response holds the head only and no second
  // copy of the body.
  EXPECT_TRUE(r->body.empty());
}

TEST(HttpClient, AnErrorFromACallbackStopsTheTransfer) {
  FakeSuwayomi fake;
  fake.SetFile("/x", "text/plain", "hello");
  Client client;
  Request req;
  req.url = fake.BaseURL() + "/x";
  // The head callback refuses the answer, and its error must come out of Stream with its message
  // unchanged.
  auto r = client.Stream(
      util::Context::Background(), req, [](const Response&) -> Result<void> { return Errorf("not wanted"); },
      [](std::string_view) -> Result<void> { return {}; });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "not wanted");
}

TEST(HttpClient, CancellingTheCallerStopsTheTransferAtOnce) {
  FakeSuwayomi fake;
  fake.SetBehaviour("Ping", {.delay = 20s});
  Client client;
  auto ctx = util::Context::Background().WithCancel();
  // Waits until the fake has the request in hand, so the cancel hits a running transfer and not
  // one that has yet to start.
  std::thread canceller([&] {
    while (fake.InFlight() == 0) std::this_thread::sleep_for(5ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = client.Do(ctx, pingRequest(fake));
  // The join comes before the assertions because a failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().message, "context canceled");
  // Far below the answer's delay: the transfer did not wait for it.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

// The two limits give different errors. A context deadline counts as Cancelled, because the
// caller's own time ran out; the request's timeout does not, so a caller can tell a slow server
// from its own wish to stop.
TEST(HttpClient, DeadlinesOfTheContextAndOfTheRequest) {
  FakeSuwayomi fake;
  fake.SetBehaviour("Ping", {.delay = 20s});
  Client client;
  auto r = client.Do(util::Context::Background().WithTimeout(300ms), pingRequest(fake));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().message, "context deadline exceeded");

  auto req = pingRequest(fake);
  req.timeout = 300ms;
  // The background context sets no limit here, so the 300 ms on the request are the only thing
  // that can end this call before the delayed answer.
  r = client.Do(util::Context::Background(), req);
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_NE(r.error().message.find("no complete answer within"), std::string::npos) << r.error().message;
}

TEST(HttpClient, ADroppedConnectionIsATransportError) {
  FakeSuwayomi fake;
  fake.SetBehaviour("Ping", {.drop = true});
  Client client;
  auto r = client.Do(util::Context::Background(), pingRequest(fake));
  ASSERT_FALSE(r);
  EXPECT_FALSE(r.error().Is(ErrorKind::Cancelled));
  // The message has to name the method and the address, so that a log line shows which call
  // failed; the rest of the text is left open.
  EXPECT_NE(r.error().message.find("POST " + fake.BaseURL()), std::string::npos) << r.error().message;
}

TEST(HttpClient, ManyTransfersAtOnceFromManyThreads) {
  FakeSuwayomi fake;
  fake.SetFile("/a", "text/plain", std::string(50000, 'a'));
  // One client is shared by all the threads, which is the point of the test: concurrent calls to
  // Do must not mix up or lose each other's answers.
  Client client;
  std::atomic<int> ok{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        Request req;
        req.url = fake.BaseURL() + "/a";
        auto r = client.Do(util::Context::Background(), req);
        // Only a complete answer is counted, so one failed or short transfer out of 8 * 10 = 80
        // leaves the total below 80. The counter is atomic because the threads raise it at the
        // same time.
        if (r && r->status == 200 && r->body.size() == 50000) ++ok;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 80);
}

}  // namespace
}  // namespace korvel::httpclient
