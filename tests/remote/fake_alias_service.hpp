/*
 * Answers HTTP requests on a loopback port from one background thread, one connection at a time,
 * so a test can script replies and inspect what arrived. The constructor listens before it starts
 * the thread; loop() accepts, and serve() reads one request, records it, picks the answer and
 * sends it. The test thread and the server thread share the calls, answers and redirect under one
 * mutex. Set an answer or redirect before the client calls, because serve() looks them up once per
 * request.
 */
#pragma once
// A stand-in short-link service on 127.0.0.1: it records every call (method,
// path, body as received) and answers a claim with the status and body set for
// that alias (200 "{}" by default), or every call with a redirect.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>

namespace korvel::testing {

class FakeAliasService {
 public:
  struct Call {
    std::string method, path, content_type, body;
  };
  struct Answer {
    int status = 200;
    std::string body = "{}";
  };

  FakeAliasService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in addr is still 0 here, so the kernel picks a free one and getsockname below reads
    // it back.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
      throw std::runtime_error(std::string("fake alias service: ") + std::strerror(errno));
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeAliasService() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  std::string BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void SetAnswer(const std::string& alias, Answer a) {
    std::lock_guard l(mu_);
    answers_[alias] = std::move(a);
  }
  // Takes effect for requests of every method until changed; an empty location turns redirecting
  // off.
  void RedirectTo(std::string location) {
    std::lock_guard l(mu_);
    redirect_ = std::move(location);
  }
  std::vector<Call> Calls() const {
    std::lock_guard l(mu_);
    return calls_;
  }
  // Forgets the recorded calls only; answers and the redirect stay set, and WaitForCalls counts
  // from zero again.
  void Clear() {
    std::lock_guard l(mu_);
    calls_.clear();
  }
  // Polls until n calls arrived; false after limit.
  bool WaitForCalls(size_t n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (Calls().size() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

 private:
  // Finds a header in any letter case; name itself must be given in lower case. The search starts
  // at a line break, so the request line can't match. For "content-length" (14 characters) p moves
  // on by 17, past CR, LF and the colon, and " 12" is trimmed to "12". A missing header gives an
  // empty string.
  static std::string header(const std::string& head, std::string name) {
    std::string lower = head;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    auto p = lower.find("\r\n" + name + ":");
    if (p == std::string::npos) return {};
    p += name.size() + 3;
    auto e = head.find("\r\n", p);
    std::string v = head.substr(p, e - p);
    while (!v.empty() && v.front() == ' ') v.erase(0, 1);
    return v;
  }

  void loop() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // The destructor depends on this exit: shutting down the listening socket makes accept4
        // fail, and join() can then finish.
        return;
      }
      serve(c);
      ::close(c);
    }
  }

  void serve(int c) {
    // A silent client would hold up the only serving thread, so each read gives up after five
    // seconds and the call goes unrecorded.
    timeval tv{5, 0};
    ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string buf;
    char chunk[4096];
    size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, size_t(n));
    }
    const std::string head = buf.substr(0, end);
    const std::string cl = header(head, "content-length");
    const size_t length = cl.empty() ? 0 : std::stoul(cl);
    while (buf.size() < end + 4 + length) {
      ssize_t n = ::recv(c, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, size_t(n));
    }
    Call call;
    auto sp1 = head.find(' '), sp2 = head.find(' ', sp1 + 1);
    call.method = head.substr(0, sp1);
    call.path = head.substr(sp1 + 1, sp2 - sp1 - 1);
    call.content_type = header(head, "content-type");
    call.body = buf.substr(end + 4, length);

    Answer a;
    std::string location;
    {
      // The call is recorded before any reply is sent, so a client that has its answer can already
      // be seen in Calls().
      std::lock_guard l(mu_);
      calls_.push_back(call);
      location = redirect_;
      if (call.method == "POST") {
        boost::system::error_code ec;
        auto v = boost::json::parse(call.body, ec);
        if (!ec && v.is_object())
          if (auto* alias = v.as_object().if_contains("alias"); alias && alias->is_string())
            if (auto it = answers_.find(std::string(alias->as_string())); it != answers_.end()) a = it->second;
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(location.empty() ? a.status : 302) + " X\r\nConnection: close\r\n";
    if (!location.empty()) out += "Location: " + location + "\r\n";
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(a.body.size()) + "\r\n\r\n" + a.body;
    // send may take only part of the data. MSG_NOSIGNAL turns a closed peer into an error here
    // instead of a SIGPIPE that would end the test program.
    for (size_t sent = 0; sent < out.size();) {
      ssize_t n = ::send(c, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return;
      sent += size_t(n);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<Call> calls_;
  std::map<std::string, Answer> answers_;
  std::string redirect_;
};

}  // namespace korvel::testing
