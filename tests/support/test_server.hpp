#pragma once
// The real HTTP server (http::Server) on 127.0.0.1 with a free port, serving
// a handler given by the test; stopped when the object goes away.
//
//   TestServer srv([](http::Request& r) { return http::Response::Text(200, "hi"); });
//   HttpClient c(srv.BaseURL());
//   TestServer app(router.Build());  // with the route table (quick, streamed, ...)
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "http/server.hpp"

namespace korvel::testing {

class TestServer {
 public:
  explicit TestServer(http::Handler h, http::ServerOptions opts = {}, std::shared_ptr<util::Logger> log = nullptr);
  explicit TestServer(http::Routes routes, http::ServerOptions opts = {}, std::shared_ptr<util::Logger> log = nullptr);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  std::string BaseURL() const { return "http://" + addr_; }
  const std::string& Addr() const { return addr_; }  // "127.0.0.1:port"
  uint16_t Port() const;
  // Graceful shutdown within limit; the result of http::Server::Shutdown.
  Result<void> Shutdown(std::chrono::milliseconds limit);
  // What Serve returned (after Shutdown).
  Result<void> ServeResult();

 private:
  void start();
  std::unique_ptr<http::Server> srv_;
  std::string addr_;
  std::thread serve_;
  Result<void> serve_result_;
  bool shut_ = false;
};

}  // namespace korvel::testing
