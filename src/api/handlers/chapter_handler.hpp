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
  // mangas may be null (no series page aspect then); pageFiles reads a page
  // and its chapter folder in one go.
  ChapterHandler(std::shared_ptr<repository::ChapterRepository> chapters,
                 std::shared_ptr<repository::MangaRepository> mangas,
                 std::shared_ptr<repository::PageFileRepository> pageFiles,
                 std::shared_ptr<const storage::Storage> storage, std::shared_ptr<util::Logger> log);

  // GET /api/v1/chapters/{id}/pages
  http::Response Pages(http::Request& r);
  // GET /api/v1/pages/{id}/image
  http::Response PageImage(http::Request& r);
  // DELETE /api/v1/chapters/{id}
  http::Response Delete(http::Request& r);

 private:
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<repository::PageFileRepository> pageFiles_;
  std::shared_ptr<const storage::Storage> storage_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
