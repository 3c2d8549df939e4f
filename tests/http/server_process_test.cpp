// The real korvel binary under hostile load: bodies nobody asked for are
// never held in memory, and clients that go away mid-answer harm nobody else.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

// Resident memory of a process in bytes (VmRSS), 0 when unreadable.
long residentBytes(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6)) * 1024;
  return 0;
}

TEST(ServerProcessLimits, UnauthenticatedLargeBodiesAreNeverBuffered) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto [host, port] = HostPort(srv.BaseURL());
  constexpr int kClients = 40;
  constexpr size_t kBody = 16'000'000;

  std::atomic<bool> done{false};
  std::atomic<long> peak{0};
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), residentBytes(srv.Pid()));
      std::this_thread::sleep_for(10ms);
    }
  });
  std::atomic<int> refused{0};
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&, host = host, port = port] {
      RawConnection c(host, port);
      if (!c.Connected()) return;
      std::string head = fmt::format(
          "POST /api/v1/mangas HTTP/1.1\r\nHost: {}:{}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n",
          host, port, kBody);
      if (!c.Send(head)) return;
      const std::string chunk(256 << 10, '{');
      for (size_t sent = 0; sent < kBody; sent += chunk.size())
        if (!c.Send(std::string_view(chunk).substr(0, std::min(chunk.size(), kBody - sent)))) break;
      if (c.ReadUntil("\r\n\r\n", 10s).starts_with("HTTP/1.1 4")) ++refused;
    });
  }
  for (auto& t : clients) t.join();
  done = true;
  sampler.join();

  EXPECT_GT(peak.load(), 0);
  // Under AddressSanitizer freed memory sits in its quarantine and every
  // allocation carries red zones, so resident memory says nothing there.
#ifndef __SANITIZE_ADDRESS__
  EXPECT_LT(peak.load(), 100l << 20) << "peak resident memory " << (peak.load() >> 20) << " MiB";
#endif
  EXPECT_GT(refused.load(), 0);
  // Still serving.
  HttpClient c(srv.BaseURL());
  EXPECT_EQ(c.Get("/healthz").status, 200);
  EXPECT_EQ(c.Get("/api/v1/mangas").status, 401);
  EXPECT_EQ(srv.Stop(), 0);
}

// A body framed two ways at once is refused before anything reads it: one
// JSON answer under /api/, the connection closed, and the request hidden in
// the body never answered.
TEST(ServerProcessLimits, AmbiguousFramingGetsOneJsonAnswer) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto [host, port] = HostPort(srv.BaseURL());
  const std::string hidden = "GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string framings[] = {
      "Transfer-Encoding: gzip\r\n",
      "Transfer-Encoding: chunked, identity\r\n",
      "Transfer-Encoding: gzip\r\nContent-Length: 0\r\n",
  };
  for (auto& f : framings) {
    SCOPED_TRACE(f);
    RawConnection c(host, port);
    ASSERT_TRUE(c.Send("POST /api/v1/auth/pair HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n" + f + "\r\n" +
                       hidden));
    EXPECT_TRUE(c.WaitClosed(5s));
    const std::string& got = c.Received();
    EXPECT_TRUE(got.starts_with("HTTP/1.1 400")) << got.substr(0, 80);
    EXPECT_NE(got.find("{\"error\":{\"code\":\"bad_request\""), std::string::npos) << got;
    EXPECT_EQ(got.find("HTTP/1.1", 1), std::string::npos) << got;
  }
  EXPECT_EQ(srv.Stop(), 0);
}

// A reader closing a tab or a phone losing its network in the middle of a
// page image: the connection ends, the server goes on. (The file goes out
// with sendfile, which has no MSG_NOSIGNAL; a closed peer must not raise a
// SIGPIPE that ends the process.)
TEST(ServerProcessLimits, ClientsLeavingMidAnswerLeaveTheServerUp) {
  TempDir lib;
  std::string page(8 << 20, '\0');
  for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<char>((i * 2654435761u) >> 13);
  lib.Write("Serie/Chapitre 1/001.jpg", page);
  ServerProcess::Options o;
  o.env["KORVEL_LIBRARY_DIR"] = lib.Str();
  o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
  o.env["KORVEL_SUWAYOMI_URL"] = "http://127.0.0.1:1";
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  HttpClient client = PairFirstClient(srv.BaseURL());
  auto cookie = client.Cookie("kr_session");
  ASSERT_TRUE(cookie);

  // The page's address, once the first scan has listed the series.
  std::string url;
  for (int i = 0; i < 100 && url.empty(); ++i) {
    auto list = boost::json::parse(client.Get("/api/v1/mangas").body).at("mangas").as_array();
    if (list.empty()) {
      std::this_thread::sleep_for(100ms);
      continue;
    }
    auto detail = boost::json::parse(client.Get(fmt::format("/api/v1/mangas/{}", list[0].at("id").as_int64())).body);
    auto chapter = detail.at("chapters").as_array().at(0).at("id").as_int64();
    auto pages = boost::json::parse(client.Get(fmt::format("/api/v1/chapters/{}/pages", chapter)).body);
    url = std::string(pages.at("pages").as_array().at(0).at("url").as_string());
  }
  ASSERT_FALSE(url.empty());
  ASSERT_EQ(client.Get(url).body.size(), page.size());

  auto [host, port] = HostPort(srv.BaseURL());
  for (int i = 0; i < 20; ++i) {
    RawConnection c(host, port);
    ASSERT_TRUE(c.Send(fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\nCookie: kr_session={}\r\n\r\n", url, *cookie)));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n", 5s).starts_with("HTTP/1.1 200"));
    c.Close();  // most of the page unread: the peer resets the connection
  }
  EXPECT_EQ(client.Get("/healthz").status, 200);
  EXPECT_EQ(srv.Stop(), 0) << "the server did not end by itself, in order";
}

}  // namespace
}  // namespace korvel::testing
