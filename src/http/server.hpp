#pragma once
// The HTTP server: Asio network threads (each with its own event loop, the
// connections shared out in turn) run one coroutine per connection; handlers
// run on a worker pool so a slow handler never stalls the network, except the
// routes marked quick, answered on the network thread.
#include <chrono>
#include <memory>
#include <string>

#include "http/router.hpp"
#include "http/types.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::http {

struct ServerOptions {
  std::string host = "127.0.0.1";
  std::string port = "8787";  // "0" picks a free port
  std::chrono::milliseconds read_header_timeout{5000};
  std::chrono::milliseconds read_timeout{15000};   // whole request, body included
  std::chrono::milliseconds write_timeout{30000};  // lifted per response by Response::no_write_timeout
  std::chrono::milliseconds idle_timeout{60000};   // keep-alive
  // Body cap of a server given a plain handler (no route table); with routes,
  // each route has its own (RouteOptions::body_limit, StreamedBody).
  size_t max_body_bytes = 1 << 20;
  int network_threads = 0;  // 0: one per processor, at least 2
  int workers = 8;
  // Connections served at once; further ones wait in the listen queue until
  // one ends (a warning is logged at most every few seconds meanwhile).
  size_t max_connections = 512;
  // How long ~Server waits for handlers still running after shutdown before
  // it leaves their threads behind (a handler stuck in a blocking call).
  std::chrono::milliseconds worker_stop_limit{5000};
};

class Server {
 public:
  // routes: the handler and the options of each route (Router::Build, NewRouter).
  Server(ServerOptions opts, Routes routes, std::shared_ptr<util::Logger> log);
  // A plain handler: every request gets the default route options and its
  // body (up to max_body_bytes) is read before the handler runs.
  Server(ServerOptions opts, Handler root, std::shared_ptr<util::Logger> log);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; returns the bound address as "host:port".
  Result<std::string> Listen();
  // Accepts and serves until Shutdown completes; an error when serving failed.
  Result<void> Serve();
  // Stops accepting, lets in-flight requests finish within limit, then closes
  // what remains. An error when the limit ran out (open event streams cause that).
  Result<void> Shutdown(std::chrono::milliseconds limit);

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace korvel::http
