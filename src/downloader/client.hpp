#pragma once
// Fetches one page image to a file, with retries. The body goes straight to
// disk as it arrives and is cut off past the page size limit: a page is
// outside input and never sits whole in memory.
#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "source/provider.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::httpclient {
class Client;
}

namespace korvel::downloader {

inline constexpr std::string_view kUserAgent = "Korvel/0.1";
inline constexpr size_t kMaxPageBytes = size_t{64} * 1024 * 1024;

struct ClientOptions {
  // Waits before the second, third, ... attempt; one attempt more than waits.
  std::vector<std::chrono::milliseconds> retry_waits{std::chrono::seconds(1), std::chrono::seconds(2)};
  size_t max_page_bytes = kMaxPageBytes;
  // Whole-request limit of one attempt.
  std::chrono::milliseconds timeout{std::chrono::seconds(30)};
};

class Client {
 public:
  explicit Client(std::shared_ptr<const httpclient::Client> http, ClientOptions opts = {});

  // GETs page.image_url into dest (created or truncated, 0666 before the
  // umask), up to 3 attempts. After the last: "page <index>: <last error>".
  // A context that ends stops at once with the context's error.
  Result<void> FetchPage(const util::Context& ctx, const source::RemotePage& page, const std::string& dest) const;

  const ClientOptions& Options() const { return opts_; }

 private:
  Result<void> fetchOnce(const util::Context& ctx, const source::RemotePage& page, const std::string& dest) const;

  std::shared_ptr<const httpclient::Client> http_;
  ClientOptions opts_;
};

// "x-api-key" → "X-Api-Key"; names with characters outside a header token are kept as they are.
std::string CanonicalHeaderName(std::string_view name);

}  // namespace korvel::downloader
