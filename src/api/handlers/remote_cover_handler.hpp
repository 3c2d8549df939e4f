#pragma once
// Remote covers shown without exposing the Suwayomi server to the browser:
// only addresses on that server are fetched, and only raster images pass.
#include <memory>
#include <string>

#include "http/types.hpp"

namespace korvel::httpclient {
class Client;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class RemoteCoverHandler {
 public:
  // Covers are small; a bigger answer is not a cover.
  static constexpr size_t kMaxCover = 16 * 1024 * 1024;

  RemoteCoverHandler(std::string upstreamBase, std::shared_ptr<const httpclient::Client> http,
                     std::shared_ptr<util::Logger> log);
  http::Response Get(http::Request& r);  // GET /api/v1/remote/cover?u=…

 private:
  std::string upstream_;
  std::shared_ptr<const httpclient::Client> http_;
  std::shared_ptr<util::Logger> log_;
};

// image/jpeg, png, gif, webp, avif, bmp: types a browser only ever draws.
bool IsRasterImageType(std::string_view contentType);

}  // namespace korvel::handlers
