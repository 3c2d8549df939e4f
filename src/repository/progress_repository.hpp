#pragma once
// Reading positions, one row per (series, chapter), written by every paired
// reader at once. Upsert decides which of several concurrent, out-of-order
// writes stands.
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

// Session id of manual corrections: any reader's next write replaces it.
inline constexpr const char* kManualOverrideSession = "manual-override";

struct ReadingProgress {
  int64_t id = 0;
  int64_t manga_id = 0;
  int64_t chapter_id = 0;
  int64_t page_index = 0;
  double scroll_ratio = 0;
  bool completed = false;
  std::string reader_session_id;
  int64_t client_sequence = 0;
  std::string updated_at;
  std::string chapter_key;  // filled by LatestForManga only
  std::string device_name;
};

struct HistoryEntry {
  int64_t manga_id = 0;
  std::string manga_title;
  bool cover_set = false;
  int64_t chapter_id = 0;
  std::string chapter_key;
  int64_t page_index = 0;
  double scroll_ratio = 0;
  bool completed = false;
  std::string updated_at;
};

struct ProgressWrite {
  bool applied = false;
  ReadingProgress row;  // the stored row, whether or not this write changed it
};

class ProgressRepository {
 public:
  explicit ProgressRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // Stores p unless it is stale: same reader session and a sequence not above
  // the stored one. A finished chapter stays finished.
  Result<ProgressWrite> Upsert(const util::Context& ctx, const ReadingProgress& p);
  // A correction by hand: may clear the finished state; resets the session so
  // the next reader write wins.
  Result<void> UpsertForced(const util::Context& ctx, int64_t manga_id, int64_t chapter_id, int64_t page_index,
                            bool completed);
  Result<void> ClearForChapters(const util::Context& ctx, int64_t manga_id, const std::vector<int64_t>& chapter_ids);
  // NotFound when the chapter has no row.
  Result<ReadingProgress> GetByChapter(const util::Context& ctx, int64_t manga_id, int64_t chapter_id);
  Result<std::vector<ReadingProgress>> ListForManga(const util::Context& ctx, int64_t manga_id);
  // Where to resume: the most recent unfinished chapter, else the furthest
  // finished one. NotFound when the series has no progress.
  Result<ReadingProgress> LatestForManga(const util::Context& ctx, int64_t manga_id);
  // Newest first; limit outside 1..500 means 200.
  Result<std::vector<HistoryEntry>> RecentHistory(const util::Context& ctx, int limit);
  // Series id → its latest updated_at.
  Result<std::map<int64_t, std::string>> LastReadByManga(const util::Context& ctx);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
