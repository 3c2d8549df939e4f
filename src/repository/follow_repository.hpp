#pragma once
// Followed series: which remote series to watch for new chapters, and what
// the last checks found.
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

struct MangaFollow {
  int64_t manga_id = 0;
  std::string provider_id;
  std::string remote_manga_id;
  int64_t last_seen_count = -1;  // -1: never checked, so a first check announces nothing
  int64_t pending_count = 0;
  std::string latest_chapter;
  std::string last_checked_at;  // empty: never
  std::string last_error;
  std::string title;  // the series' title
};

struct FollowLookup {
  MangaFollow follow;
  bool found = false;
};

struct PendingTotals {
  int64_t follows = 0;   // follows with new chapters
  int64_t chapters = 0;  // sum of their pending counts
};

class FollowRepository {
 public:
  explicit FollowRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // Following again only changes the source; counters and history stay.
  Result<void> Follow(const util::Context& ctx, int64_t manga_id, std::string_view provider_id,
                      std::string_view remote_manga_id);
  Result<void> Unfollow(const util::Context& ctx, int64_t manga_id);
  Result<FollowLookup> Get(const util::Context& ctx, int64_t manga_id);
  // Most pending first, then by title.
  Result<std::vector<MangaFollow>> List(const util::Context& ctx);
  // Follows last checked before `before` (never-checked ones always), oldest check first.
  Result<std::vector<MangaFollow>> DueForCheck(const util::Context& ctx, std::string_view before, int limit);
  Result<void> RecordCheck(const util::Context& ctx, int64_t manga_id, int64_t seen_count, int64_t new_chapters,
                           std::string_view latest_chapter);
  Result<void> RecordError(const util::Context& ctx, int64_t manga_id, std::string_view message);
  Result<void> MarkSeen(const util::Context& ctx, int64_t manga_id);
  Result<void> MarkAllSeen(const util::Context& ctx);
  Result<PendingTotals> PendingTotal(const util::Context& ctx);

 private:
  std::shared_ptr<database::Db> db_;
};

inline std::shared_ptr<FollowRepository> NewFollowRepository(std::shared_ptr<database::Db> db) {
  return std::make_shared<FollowRepository>(std::move(db));
}

}  // namespace korvel::repository
