/*
 * Runs an http::Server on a background thread. Listen completes before the thread starts, so the
 * address is known when the constructor returns. The thread writes serve_result_, so read it only
 * after Shutdown has joined.
 */
#include "support/test_server.hpp"

#include <stdexcept>

namespace korvel::testing {

namespace {
// Host and port are replaced whatever the test passed; port 0 lets the system choose one.
http::ServerOptions local(http::ServerOptions opts) {
  opts.host = "127.0.0.1";
  opts.port = "0";
  return opts;
}
}  // namespace

TestServer::TestServer(http::Handler h, http::ServerOptions opts, std::shared_ptr<util::Logger> log) {
  srv_ = std::make_unique<http::Server>(local(opts), std::move(h), log ? log : util::Logger::Discard());
  start();
}

TestServer::TestServer(http::Routes routes, http::ServerOptions opts, std::shared_ptr<util::Logger> log) {
  srv_ = std::make_unique<http::Server>(local(opts), std::move(routes), log ? log : util::Logger::Discard());
  start();
}

void TestServer::start() {
  auto a = srv_->Listen();
  if (!a) throw std::runtime_error("listen: " + a.error().message);
  addr_ = *a;
  serve_ = std::thread([this] { serve_result_ = srv_->Serve(); });
}

TestServer::~TestServer() {
  if (!shut_) (void)Shutdown(std::chrono::milliseconds(2000));
}

uint16_t TestServer::Port() const { return static_cast<uint16_t>(std::stoi(addr_.substr(addr_.rfind(':') + 1))); }

Result<void> TestServer::Shutdown(std::chrono::milliseconds limit) {
  // Keeps the destructor from shutting down a second time.
  shut_ = true;
  auto r = srv_->Shutdown(limit);
  if (serve_.joinable()) serve_.join();
  return r;
}

Result<void> TestServer::ServeResult() { return serve_result_; }

}  // namespace korvel::testing
