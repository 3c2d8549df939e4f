#pragma once
// The raw figures of the library and reading statistics, straight from the
// tables. Each is its own read, so one failing figure never hides the others.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

// The most recent reading position, with the names to show it.
struct LastReadEntry {
  int64_t manga_id = 0;
  int64_t chapter_id = 0;
  std::string manga_title;
  std::string chapter_title;  // may be empty
  std::string chapter_key;
  int64_t page_index = 0;
};

class StatsRepository {
 public:
  explicit StatsRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  Result<int64_t> CountMangas(const util::Context& ctx);
  Result<int64_t> CountFavorites(const util::Context& ctx);
  Result<int64_t> CountChapters(const util::Context& ctx);
  Result<int64_t> CountChaptersRead(const util::Context& ctx);
  // Chapters finished whose last change is at or after since (a stored timestamp).
  Result<int64_t> CountChaptersReadSince(const util::Context& ctx, std::string_view since);
  // Pages behind the reader: a finished chapter counts whole, an open one up
  // to its current page (a negative stored page index counts as no page).
  Result<int64_t> PagesRead(const util::Context& ctx);
  // Series with a chapter opened past its first page and not finished.
  Result<int64_t> CountSeriesInProgress(const util::Context& ctx);
  // The distinct days ("YYYY-MM-DD", as stored) with a reading change, newest first, at most limit.
  Result<std::vector<std::string>> ReadingDays(const util::Context& ctx, int limit);
  // The genres column of every series that has one: each a JSON list as stored.
  Result<std::vector<std::string>> GenreLists(const util::Context& ctx);
  // nullopt when nothing was ever read.
  Result<std::optional<LastReadEntry>> LastRead(const util::Context& ctx);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
