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
  std::shared_ptr<repository::MangaRepository> Mangas;
  std::shared_ptr<const storage::Storage> Storage;
  std::shared_ptr<const thumb::Cache> Thumbs;
  std::shared_ptr<util::Logger> Logger;  // may be null

  http::Response Get(http::Request& r);
};

}  // namespace korvel::handlers
