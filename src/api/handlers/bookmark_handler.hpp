#pragma once
// One bookmark per series: list, set (moving any earlier one), delete.
#include <memory>

#include "http/types.hpp"

namespace korvel::repository {
class BookmarkRepository;
class ChapterRepository;
}  // namespace korvel::repository

namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class BookmarkHandler {
 public:
  BookmarkHandler(std::shared_ptr<repository::BookmarkRepository> bookmarks,
                  std::shared_ptr<repository::ChapterRepository> chapters, std::shared_ptr<util::Logger> log = nullptr);

  http::Response List(http::Request& r);    // GET /api/v1/mangas/{id}/bookmarks
  http::Response Create(http::Request& r);  // POST /api/v1/bookmarks
  http::Response Delete(http::Request& r);  // DELETE /api/v1/bookmarks/{id}

 private:
  std::shared_ptr<repository::BookmarkRepository> bookmarks_;
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
