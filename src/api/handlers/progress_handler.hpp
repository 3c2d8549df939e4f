#pragma once
// Reading positions: the reader's continuous writes (under the progress
// conflict rule), where to resume a series, corrections by hand, and the
// reading history.
#include <memory>

#include "http/types.hpp"

namespace korvel::repository {
class ProgressRepository;
class ChapterRepository;
}  // namespace korvel::repository

namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class ProgressHandler {
 public:
  ProgressHandler(std::shared_ptr<repository::ProgressRepository> progress,
                  std::shared_ptr<repository::ChapterRepository> chapters, std::shared_ptr<util::Logger> log = nullptr);

  http::Response Upsert(http::Request& r);          // POST /api/v1/progress
  http::Response Get(http::Request& r);             // GET /api/v1/progress/{manga_id}
  http::Response SetPosition(http::Request& r);     // POST /api/v1/mangas/{id}/progress/position
  http::Response SetChapterRead(http::Request& r);  // POST /api/v1/chapters/{id}/read
  http::Response History(http::Request& r);         // GET /api/v1/history

 private:
  std::shared_ptr<repository::ProgressRepository> progress_;
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
