/*
 * Fetches one cover from the Suwayomi server for the browser. The requested address is checked
 * first, then the answer is streamed through two callbacks: one judges status and type, the other
 * gathers the bytes under a size cap. Only a body that passed both is sent on, with the upstream's
 * own Content-Type.
 */
#include "api/handlers/remote_cover_handler.hpp"

#include "api/handlers/source_handlers.hpp"
#include "httpclient/client.hpp"
#include "httpx/problems.hpp"
#include "source/provider.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::handlers {

using httpx::Problem;
using namespace std::chrono_literals;

bool IsRasterImageType(std::string_view contentType) {
  // Parameters after the semicolon are cut off, so "image/png; charset=x" is compared as
  // "image/png"; without a semicolon find gives npos and substr keeps the whole text. SVG is left
  // out of the list because it can carry script.
  auto semi = contentType.find(';');
  std::string_view type = util::TrimSpace(contentType.substr(0, semi));
  for (std::string_view ok : {"image/jpeg", "image/png", "image/gif", "image/webp", "image/avif", "image/bmp"}) {
    if (util::EqualFold(type, ok)) return true;
  }
  return false;
}

RemoteCoverHandler::RemoteCoverHandler(std::string upstreamBase, std::shared_ptr<const httpclient::Client> http,
                                       std::shared_ptr<util::Logger> log)
    : upstream_(std::move(upstreamBase)), http_(std::move(http)), log_(std::move(log)) {}

http::Response RemoteCoverHandler::Get(http::Request& r) {
  std::string u = r.Query("u").value_or("");
  if (!CoverURLAllowed(upstream_, u)) return httpx::Answer(Problem::CoverURLNotAllowed);

  httpclient::Request req;
  req.url = u;
  req.timeout = 20s;
  std::string contentType;
  std::string body;
  // Set by the callbacks when they turn the answer down themselves. It is the only thing that
  // later tells a bad answer (CoverUpstreamError) from a failed exchange
  // (CoverUpstreamUnavailable).
  bool refused = false;
  auto head = [&](const httpclient::Response& h) -> Result<void> {
    contentType = h.Header("Content-Type");
    if (h.status != 200 || !IsRasterImageType(contentType)) {
      refused = true;
      return Errorf("cover answer refused: status {}, type {}", h.status_text, source::Quote(contentType));
    }
    return {};
  };
  auto data = [&](std::string_view chunk) -> Result<void> {
    // Checked before appending, so body stays within kMaxCover; exactly 16 MiB still passes.
    if (body.size() + chunk.size() > kMaxCover) {
      refused = true;
      return Errorf("cover larger than {} bytes", kMaxCover);
    }
    body.append(chunk);
    return {};
  };
  auto got = http_->Stream(r.ctx, req, head, data);
  if (!got) {
    return httpx::Fail(r, *log_, got.error(),
                       refused ? Problem::CoverUpstreamError : Problem::CoverUpstreamUnavailable);
  }
  http::Response resp(200);
  resp.headers.Set("Content-Type", contentType);
  resp.headers.Set("Cache-Control", "private, max-age=86400");
  resp.headers.Set("X-Content-Type-Options", "nosniff");
  resp.body = std::move(body);
  return resp;
}

}  // namespace korvel::handlers
