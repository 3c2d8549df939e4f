#pragma once
// GET /api/v1/covers/{id}: a series' cover as its thumbnail, or the full file
// when no thumbnail can be made.
#include <memory>

#include "http/types.hpp"
#include "util/log.hpp"

namespace korvel::repository {
class MangaRepository;
}
namespace korvel::storage {
class Storage;
}
namespace korvel::thumb {
class Cache;
}

namespace korvel::handlers {

class CoverHandler {
 public:
  // thumbs may be null: covers are then served as they are.
  CoverHandler(std::shared_ptr<repository::MangaRepository> mangas, std::shared_ptr<const storage::Storage> storage,
               std::shared_ptr<const thumb::Cache> thumbs, std::shared_ptr<util::Logger> log);

  http::Response Get(http::Request& r);

 private:
  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<const storage::Storage> storage_;
  std::shared_ptr<const thumb::Cache> thumbs_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
