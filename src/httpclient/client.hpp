#pragma once
// The server's one outgoing HTTP client (Suwayomi, page and cover downloads,
// manifests, release archives). Transfers run on the calling thread; the
// connection cache, DNS cache and TLS sessions are shared by every transfer,
// so a worker fetching pages one after another keeps its connection. The
// caller's context bounds a transfer: cancelling it stops the transfer at
// once, and its deadline is the transfer's deadline.
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::httpclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// What a collected answer may weigh unless the request says otherwise.
inline constexpr size_t kDefaultMaxBody = 8 * 1024 * 1024;

struct Request {
  std::string method = "GET";
  std::string url;
  HeaderList headers;
  std::string body;
  // Overall limit of this transfer; zero means the client's own limit. The
  // context's deadline applies as well.
  std::chrono::milliseconds timeout{0};
  // Collected answers only: a body past this size fails the transfer.
  size_t max_body = kDefaultMaxBody;
};

struct Response {
  int status = 0;
  std::string status_text;  // "404 Not Found"
  HeaderList headers;       // of the final answer (after redirects)
  std::string body;         // collected answers only

  // First value of a header, by case-insensitive name; empty when absent.
  std::string Header(std::string_view name) const;
};

// Streaming callbacks: head is called once before the first body byte (also
// for an empty body); data for each piece of the body. An error from either
// stops the transfer and is returned by Stream.
using HeadFn = std::function<Result<void>(const Response& head)>;
using DataFn = std::function<Result<void>(std::string_view chunk)>;

struct Options {
  // Overall limit per transfer when the request names none; zero: none.
  std::chrono::milliseconds timeout{0};
  std::chrono::milliseconds connect_timeout{10000};
  // A transfer that moves no byte for this long fails (an overall limit
  // would cut a large download on a slow link).
  std::chrono::seconds stall_timeout{60};
  int max_redirects = 10;
  std::string user_agent;  // default "Korvel/<version>"
  // Only https:// addresses, redirects included (what the updater trusts).
  bool https_only = false;
};

class Client {
 public:
  explicit Client(Options opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Sends req and collects the answer (at most req.max_body bytes). Any status
  // is an answer; only transport failures are errors. A cancelled context
  // gives the context's error (kind Cancelled).
  Result<Response> Do(const util::Context& ctx, const Request& req) const;
  // Sends req and hands the answer to head and data as it arrives; the
  // returned response has no body.
  Result<Response> Stream(const util::Context& ctx, const Request& req, const HeadFn& head, const DataFn& data) const;

  const Options& options() const { return opts_; }

  struct Shared;

 private:
  Options opts_;
  std::unique_ptr<Shared> shared_;
};

// "404 Not Found" for 404 when the server sent no reason phrase.
std::string StatusText(int status);

}  // namespace korvel::httpclient
