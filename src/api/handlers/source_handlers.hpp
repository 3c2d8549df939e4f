#pragma once
// Remote catalogues as the web reader sees them: search across sources, the
// popular titles, one source's catalogue, a remote series with its chapters,
// and why each source is or is not asked (with its order and hidden list).
#include <memory>
#include <string>

#include "http/types.hpp"

namespace korvel::source {
class Aggregator;
class Registry;
class SuwayomiGateway;
}  // namespace korvel::source
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

// Search and the source settings that shape it.
class SearchHandler {
 public:
  SearchHandler(std::shared_ptr<source::Aggregator> aggregator, std::shared_ptr<source::SuwayomiGateway> gateway,
                std::string upstreamBase, std::shared_ptr<util::Logger> log);

  // GET /api/v1/search?q=…[&provider_id=…]: with provider_id, that source only,
  // so the reader can show each source's answer as soon as it comes.
  http::Response Search(http::Request& r);
  http::Response Providers(http::Request& r);            // GET /api/v1/sources
  http::Response WakeSource(http::Request& r);           // POST /api/v1/sources/{id}/wake
  http::Response SourceOrder(http::Request& r);          // GET /api/v1/sources/order
  http::Response UpdateSourceOrder(http::Request& r);    // PUT /api/v1/sources/order
  http::Response HiddenSources(http::Request& r);        // GET /api/v1/sources/hidden
  http::Response UpdateHiddenSources(http::Request& r);  // PUT /api/v1/sources/hidden

 private:
  std::shared_ptr<source::Aggregator> aggregator_;
  std::shared_ptr<source::SuwayomiGateway> gateway_;
  std::string upstream_;
  std::shared_ptr<util::Logger> log_;
};

class DiscoverHandler {
 public:
  DiscoverHandler(std::shared_ptr<source::Aggregator> aggregator, std::shared_ptr<source::SuwayomiGateway> gateway,
                  std::string upstreamBase);
  http::Response Popular(http::Request& r);  // GET /api/v1/discover/popular

 private:
  std::shared_ptr<source::Aggregator> aggregator_;
  std::shared_ptr<source::SuwayomiGateway> gateway_;
  std::string upstream_;
};

class BrowseHandler {
 public:
  BrowseHandler(std::shared_ptr<source::Registry> registry, std::string upstreamBase,
                std::shared_ptr<util::Logger> log);
  http::Response Browse(http::Request& r);  // GET /api/v1/sources/{id}/browse

 private:
  std::shared_ptr<source::Registry> registry_;
  std::string upstream_;
  std::shared_ptr<util::Logger> log_;
};

class RemoteHandler {
 public:
  RemoteHandler(std::shared_ptr<source::Registry> registry, std::string upstreamBase,
                std::shared_ptr<util::Logger> log);
  http::Response MangaDetail(http::Request& r);  // GET /api/v1/remote/manga

 private:
  std::shared_ptr<source::Registry> registry_;
  std::string upstream_;
  std::shared_ptr<util::Logger> log_;
};

class SourceStateHandler {
 public:
  SourceStateHandler(std::shared_ptr<source::Registry> registry, std::shared_ptr<source::SuwayomiGateway> gateway,
                     std::shared_ptr<source::Aggregator> aggregator);
  http::Response List(http::Request& r);  // GET /api/v1/sources/state

 private:
  std::shared_ptr<source::Registry> registry_;
  std::shared_ptr<source::SuwayomiGateway> gateway_;
  std::shared_ptr<source::Aggregator> aggregator_;
};

// The cover as the browser may load it: through our proxy when it lives on
// the Suwayomi server, unchanged otherwise.
std::string ProxiedCoverURL(const std::string& upstreamBase, const std::string& cover);
// Whether the proxy may fetch u: same scheme and host (with port) as the Suwayomi server.
bool CoverURLAllowed(const std::string& upstreamBase, const std::string& u);

}  // namespace korvel::handlers
