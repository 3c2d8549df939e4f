#pragma once
// Followed series: the news list with its totals, follow and unfollow by hand,
// clearing what was seen, a check on demand; and the relay of a library
// series to a source from a chosen chapter.
#include <memory>

#include "http/types.hpp"

namespace korvel::follow {
class Checker;
}
namespace korvel::repository {
class FollowRepository;
class MangaRepository;
class DownloadJobRepository;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class FollowHandler {
 public:
  FollowHandler(std::shared_ptr<follow::Checker> checker, std::shared_ptr<repository::FollowRepository> follows,
                std::shared_ptr<repository::MangaRepository> mangas,
                std::shared_ptr<repository::DownloadJobRepository> jobs, std::shared_ptr<util::Logger> log);

  http::Response List(http::Request& r);         // GET /api/v1/follows
  http::Response Follow(http::Request& r);       // POST /api/v1/mangas/{id}/follow
  http::Response Unfollow(http::Request& r);     // DELETE /api/v1/mangas/{id}/follow
  http::Response MarkSeen(http::Request& r);     // POST /api/v1/follows/{id}/seen
  http::Response MarkAllSeen(http::Request& r);  // POST /api/v1/follows/seen
  http::Response Check(http::Request& r);        // POST /api/v1/follows/check

 private:
  std::shared_ptr<follow::Checker> checker_;
  std::shared_ptr<repository::FollowRepository> follows_;
  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<repository::DownloadJobRepository> jobs_;
  std::shared_ptr<util::Logger> log_;
};

class RelayHandler {
 public:
  RelayHandler(std::shared_ptr<repository::FollowRepository> follows,
               std::shared_ptr<repository::MangaRepository> mangas, std::shared_ptr<source::Registry> registry,
               std::shared_ptr<util::Logger> log);
  http::Response Relay(http::Request& r);  // POST /api/v1/mangas/{id}/relay

 private:
  std::shared_ptr<repository::FollowRepository> follows_;
  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<source::Registry> registry_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
