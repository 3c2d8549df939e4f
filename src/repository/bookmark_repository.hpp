#pragma once
// One bookmark per series; setting a new one moves it.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

struct Bookmark {
  int64_t id = 0;
  int64_t manga_id = 0;
  int64_t chapter_id = 0;
  int64_t real_page = 0;   // counted after splitting stacked page files
  int64_t real_total = 0;  // the chapter's real page count when it was set
  std::string created_at;
  std::string chapter_key;  // filled by ListByManga only
};

class BookmarkRepository {
 public:
  explicit BookmarkRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // Sets the series' bookmark (replacing any earlier one) and returns it.
  Result<Bookmark> Add(const util::Context& ctx, const Bookmark& b);
  // Unknown ids are no error.
  Result<void> Delete(const util::Context& ctx, int64_t id);
  Result<std::vector<Bookmark>> ListByManga(const util::Context& ctx, int64_t manga_id);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
