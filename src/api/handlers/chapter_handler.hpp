#pragma once
// Chapter endpoints: the page list the reader pages through, the page images
// themselves, and chapter deletion. Clients only ever name pages by id; the
// file comes from the database and the library root guard.
#include <memory>

#include "http/types.hpp"
#include "util/log.hpp"

namespace korvel::repository {
class ChapterRepository;
class MangaRepository;
class PageFileRepository;
}  // namespace korvel::repository
namespace korvel::storage {
class Storage;
}

namespace korvel::handlers {

class ChapterHandler {
 public:
  std::shared_ptr<repository::ChapterRepository> Chapters;
  std::shared_ptr<repository::MangaRepository> Mangas;  // may be null
  std::shared_ptr<repository::PageFileRepository> PageFiles;  // page and chapter folder in one read
  std::shared_ptr<const storage::Storage> Storage;
  std::shared_ptr<util::Logger> Logger;  // may be null

  // GET /api/v1/chapters/{id}/pages
  http::Response Pages(http::Request& r);
  // GET /api/v1/pages/{id}/image
  http::Response PageImage(http::Request& r);
  // DELETE /api/v1/chapters/{id}
  http::Response Delete(http::Request& r);
};

}  // namespace korvel::handlers
