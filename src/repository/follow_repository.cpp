#include "repository/follow_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

#define KR_NOW KORVEL_SQL_NOW
#define KR_FOLLOW_SELECT                                                                      \
  "SELECT f.manga_id, f.provider_id, f.remote_manga_id, f.last_seen_count, f.pending_count, " \
  "f.latest_chapter, f.last_checked_at, f.last_error, m.title FROM manga_follows f "          \
  "JOIN mangas m ON m.id = f.manga_id "

constexpr const char* kFollow =
    "INSERT INTO manga_follows (manga_id, provider_id, remote_manga_id) VALUES (?, ?, ?) "
    "ON CONFLICT(manga_id) DO UPDATE SET provider_id = excluded.provider_id, "
    "remote_manga_id = excluded.remote_manga_id, updated_at = " KR_NOW;
constexpr const char* kUnfollow = "DELETE FROM manga_follows WHERE manga_id = ?";
constexpr const char* kGet = KR_FOLLOW_SELECT "WHERE f.manga_id = ?";
constexpr const char* kList = KR_FOLLOW_SELECT "ORDER BY f.pending_count DESC, m.title COLLATE BINARY ASC";
constexpr const char* kDue =
    KR_FOLLOW_SELECT "WHERE f.last_checked_at < ? ORDER BY f.last_checked_at ASC, f.manga_id ASC LIMIT ?";
constexpr const char* kRecordCheck =
    "UPDATE manga_follows SET last_seen_count = ?, pending_count = pending_count + ?, "
    "latest_chapter = CASE WHEN ? != '' THEN ? ELSE latest_chapter END, "
    "last_checked_at = " KR_NOW ", last_error = '', updated_at = " KR_NOW " WHERE manga_id = ?";
constexpr const char* kRecordError =
    "UPDATE manga_follows SET last_checked_at = " KR_NOW ", last_error = ?, updated_at = " KR_NOW " WHERE manga_id = ?";
constexpr const char* kMarkSeen =
    "UPDATE manga_follows SET pending_count = 0, updated_at = " KR_NOW " WHERE manga_id = ?";
constexpr const char* kMarkAllSeen =
    "UPDATE manga_follows SET pending_count = 0, updated_at = " KR_NOW " WHERE pending_count > 0";
constexpr const char* kPendingTotal =
    "SELECT COUNT(*), COALESCE(SUM(pending_count), 0) FROM manga_follows WHERE pending_count > 0";

MangaFollow scanFollow(const database::Stmt& s) {
  MangaFollow f;
  f.manga_id = s.Int(0);
  f.provider_id = s.Text(1);
  f.remote_manga_id = s.Text(2);
  f.last_seen_count = s.Int(3);
  f.pending_count = s.Int(4);
  f.latest_chapter = s.Text(5);
  f.last_checked_at = s.Text(6);
  f.last_error = s.Text(7);
  f.title = s.Text(8);
  return f;
}

}  // namespace

Result<void> FollowRepository::Follow(const util::Context& ctx, int64_t manga_id, std::string_view provider_id,
                                      std::string_view remote_manga_id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kFollow, manga_id, provider_id, remote_manga_id), "follow manga {}", manga_id);
  return Ok();
}

Result<void> FollowRepository::Unfollow(const util::Context& ctx, int64_t manga_id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kUnfollow, manga_id), "unfollow manga {}", manga_id);
  return Ok();
}

Result<FollowLookup> FollowRepository::Get(const util::Context& ctx, int64_t manga_id) {
  auto c = db_->Read();
  auto st = TRY(c.Prepare(kGet));
  st.Bind(1, manga_id);
  if (!TRY(st.Step())) return FollowLookup{};
  return FollowLookup{scanFollow(st), true};
}

Result<std::vector<MangaFollow>> FollowRepository::List(const util::Context& ctx) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kList), "list follows");
  std::vector<MangaFollow> out;
  while (TRY_WRAP(st.Step(), "list follows")) out.push_back(scanFollow(st));
  return out;
}

Result<std::vector<MangaFollow>> FollowRepository::DueForCheck(const util::Context& ctx, std::string_view before,
                                                               int limit) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kDue), "list follows due for check");
  st.BindAll(before, limit);
  std::vector<MangaFollow> out;
  while (TRY_WRAP(st.Step(), "list follows due for check")) out.push_back(scanFollow(st));
  return out;
}

Result<void> FollowRepository::RecordCheck(const util::Context& ctx, int64_t manga_id, int64_t seen_count,
                                           int64_t new_chapters, std::string_view latest_chapter) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRecordCheck, seen_count, new_chapters, latest_chapter, latest_chapter, manga_id),
           "record follow check {}", manga_id);
  return Ok();
}

Result<void> FollowRepository::RecordError(const util::Context& ctx, int64_t manga_id, std::string_view message) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRecordError, message, manga_id), "record follow error {}", manga_id);
  return Ok();
}

Result<void> FollowRepository::MarkSeen(const util::Context& ctx, int64_t manga_id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kMarkSeen, manga_id), "mark follow seen {}", manga_id);
  return Ok();
}

Result<void> FollowRepository::MarkAllSeen(const util::Context& ctx) {
  auto c = db_->Acquire();
  TRY(c.Run(kMarkAllSeen));
  return Ok();
}

Result<PendingTotals> FollowRepository::PendingTotal(const util::Context& ctx) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kPendingTotal), "count pending follows");
  if (!TRY_WRAP(st.Step(), "count pending follows")) return PendingTotals{};
  return PendingTotals{st.Int(0), st.Int(1)};
}

StatementSet statements::Follows() {
  return {"follow",
          {kFollow, kUnfollow, kGet, kList, kDue, kRecordCheck, kRecordError, kMarkSeen, kMarkAllSeen, kPendingTotal}};
}

}  // namespace korvel::repository
