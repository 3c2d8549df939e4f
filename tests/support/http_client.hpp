#pragma once
// Small blocking HTTP/1.1 clients for tests.
//
// HttpClient (libcurl): one connection and one cookie jar per client, so a
// client behaves like one browser. Not thread-safe: one client per thread.
//
//   HttpClient c(srv.BaseURL());
//   auto r = c.Get("/healthz");
//   EXPECT_EQ(r.status, 200);
//   auto p = c.Post("/api/v1/auth/pair", R"({"token":"x"})", {{"Origin", srv.BaseURL()}});
//   EXPECT_TRUE(c.Cookie("kr_session"));
//
// RawConnection (plain socket): sends bytes exactly as given and reads with a
// time limit; for event streams, slow clients and malformed requests.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::testing {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  long status = 0;  // 0 when the request failed at the transport level
  HeaderList headers;
  std::string body;
  std::string error;  // curl's message when status is 0

  // First value of a header (case-insensitive name); empty when absent.
  std::string Header(std::string_view name) const;
  std::vector<std::string> HeaderAll(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

class HttpClient {
 public:
  // base: "http://127.0.0.1:8787" (no trailing slash).
  explicit HttpClient(std::string base);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;
  HttpClient(HttpClient&& o) noexcept;

  HttpResponse Do(std::string_view method, std::string_view path, const HeaderList& headers = {},
                  std::string_view body = {});
  HttpResponse Get(std::string_view path, const HeaderList& headers = {}) { return Do("GET", path, headers); }
  HttpResponse Head(std::string_view path, const HeaderList& headers = {}) { return Do("HEAD", path, headers); }
  HttpResponse Delete(std::string_view path, const HeaderList& headers = {}) { return Do("DELETE", path, headers); }
  // Adds Content-Type: application/json unless headers name another one.
  HttpResponse Post(std::string_view path, std::string_view body, const HeaderList& headers = {});
  HttpResponse Put(std::string_view path, std::string_view body, const HeaderList& headers = {});

  // Value of a cookie held in this client's jar.
  std::optional<std::string> Cookie(std::string_view name) const;
  // Puts a cookie into the jar for the client's host.
  void SetCookie(std::string_view name, std::string_view value);
  void ClearCookies();
  // Whole-request time limit (default 30 s).
  void SetTimeout(std::chrono::milliseconds t) { timeout_ = t; }
  const std::string& Base() const { return base_; }

 private:
  std::string base_;
  void* curl_ = nullptr;
  std::chrono::milliseconds timeout_{30000};
};

class RawConnection {
 public:
  // Connects to host:port (IPv4 or IPv6 literal); Connected() tells whether it worked.
  RawConnection(const std::string& host, uint16_t port);
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;

  bool Connected() const { return fd_ >= 0; }
  bool Send(std::string_view data);
  // Reads until `needle` is in the received text, the peer closes or the
  // time runs out; returns everything received so far (kept across calls).
  const std::string& ReadUntil(std::string_view needle, std::chrono::milliseconds limit);
  // Reads until the peer closes the connection; true when it did within limit.
  bool WaitClosed(std::chrono::milliseconds limit);
  bool PeerClosed() const { return closed_; }
  const std::string& Received() const { return received_; }
  void Clear() { received_.clear(); }
  void Close();

 private:
  // One read with a time limit; false on timeout.
  bool readSome(std::chrono::milliseconds limit);
  int fd_ = -1;
  bool closed_ = false;
  std::string received_;
};

// "127.0.0.1:8787" from "http://127.0.0.1:8787".
std::pair<std::string, uint16_t> HostPort(std::string_view base);

}  // namespace korvel::testing
