#include "support/test_server.hpp"

#include <stdexcept>

namespace korvel::testing {

TestServer::TestServer(http::Handler h, http::ServerOptions opts) {
  opts.host = "127.0.0.1";
  opts.port = "0";
  srv_ = std::make_unique<http::Server>(opts, std::move(h), util::Logger::Discard());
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
  shut_ = true;
  auto r = srv_->Shutdown(limit);
  if (serve_.joinable()) serve_.join();
  return r;
}

Result<void> TestServer::ServeResult() { return serve_result_; }

}  // namespace korvel::testing
