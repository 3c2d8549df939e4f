/*
 * Stores and reports reading positions, passing through the progress repository and using the
 * chapter repository to learn page counts and chapter order. Continuous writes go through Upsert,
 * which may leave the stored row as it was, while corrections by hand use forced writes and
 * clears. Page indexes are stored from 0, though a position set by hand arrives as a page counted
 * from 1. Positions are answered in one JSON shape built by a shared helper.
 */
#include "api/handlers/progress_handler.hpp"

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <cmath>

#include "api/handlers/common.hpp"
#include "api/handlers/json_body.hpp"
#include "auth/guards.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/progress_repository.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

// The "applied" key appears only when true. A write the repository did not apply is still answered
// with 200 and the row it returned, so a client has to look for the key rather than for false.
json::object progressResponse(const repository::ReadingProgress& p, bool applied) {
  json::object o;
  o["manga_id"] = p.manga_id;
  o["chapter_id"] = p.chapter_id;
  o["page_index"] = p.page_index;
  o["scroll_ratio"] = JSONNumber(p.scroll_ratio);
  o["completed"] = p.completed;
  o["reader_session_id"] = p.reader_session_id;
  o["client_sequence"] = p.client_sequence;
  o["updated_at"] = p.updated_at;
  o["device_name"] = p.device_name;
  if (applied) o["applied"] = true;
  return o;
}

// The whole text must be a number that fits 64 bits: "12" gives 12, while "", "+", "12a" and an
// overflowing value give nullopt. A leading plus is skipped by hand because std::from_chars does
// not accept one.
std::optional<int64_t> parseInt64(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (s.empty() || b == e || ec != std::errc() || p != e) return std::nullopt;
  return v;
}

// Page index of a chapter's last page file (0 when its page count is unknown).
int64_t lastPage(const repository::Chapter& c) { return c.PageCount > 0 ? c.PageCount - 1 : 0; }

}  // namespace

ProgressHandler::ProgressHandler(std::shared_ptr<repository::ProgressRepository> progress,
                                 std::shared_ptr<repository::ChapterRepository> chapters,
                                 std::shared_ptr<util::Logger> log)
    : progress_(std::move(progress)),
      chapters_(std::move(chapters)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

http::Response ProgressHandler::Upsert(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  repository::ReadingProgress p;
  if (!body || !body->Int("manga_id", p.manga_id) || !body->Int("chapter_id", p.chapter_id) ||
      !body->Int("page_index", p.page_index) || !body->Number("scroll_ratio", p.scroll_ratio) ||
      !body->Bool("completed", p.completed) || !body->String("reader_session_id", p.reader_session_id) ||
      !body->Int("client_sequence", p.client_sequence))
    return httpx::Answer(Problem::InvalidBody);
  // A zero id or an empty session counts as not sent.
  if (p.manga_id == 0 || p.chapter_id == 0 || p.reader_session_id.empty())
    return httpx::Answer(Problem::MissingProgressFields);
  // NaN is tested first because std::clamp would hand it back unchanged, its comparisons all being
  // false. Other values are pulled into range, so 1.7 becomes 1.0.
  p.scroll_ratio = std::isnan(p.scroll_ratio) ? 0 : std::clamp(p.scroll_ratio, 0.0, 1.0);
  // The device name comes from the request's authentication context, not from the body.
  if (auto device = auth::DeviceFromContext(r)) p.device_name = device->name;

  auto written = progress_->Upsert(r.ctx, p);
  if (!written) return httpx::Fail(r, *log_, written.error(), Problem::ProgressRefused);
  return httpx::WriteJSON(200, progressResponse(written->row, written->applied));
}

http::Response ProgressHandler::Get(http::Request& r) {
  auto id = parseInt64(r.Param("manga_id"));
  if (!id) return httpx::Answer(Problem::InvalidMangaID);
  auto latest = progress_->LatestForManga(r.ctx, *id);
  if (!latest) return httpx::Fail(r, *log_, latest.error(), Problem::ProgressNotFound, Problem::ProgressReadFailed);
  return httpx::WriteJSON(200, progressResponse(*latest, false));
}

http::Response ProgressHandler::SetPosition(http::Request& r) {
  auto mangaID = parseID(r);
  if (!mangaID) return mangaID.error();
  auto body = JSONBody::Parse(r.body);
  // Both start at 0, a value the check below refuses.
  int64_t chapterID = 0, page = 0;
  if (!body || !body->Int("chapter_id", chapterID) || !body->Int("page", page) || chapterID == 0 || page < 1)
    return httpx::Answer(Problem::MissingPosition);

  auto chapters = chapters_->ListByManga(r.ctx, *mangaID);
  if (!chapters) return httpx::Fail(r, *log_, chapters.error(), Problem::ChaptersLoadFailed);
  auto target = std::find_if(chapters->begin(), chapters->end(), [&](const auto& c) { return c.ID == chapterID; });
  if (target == chapters->end()) return httpx::Answer(Problem::ChapterNotInManga);
  // With an unknown page count there is nothing to compare against, so any page from 1 up is
  // accepted.
  if (target->PageCount > 0 && page > target->PageCount) return httpx::Answer(Problem::PageBeyondChapter);

  // Everything before the target is read, everything after it unread.
  std::vector<int64_t> later;
  // Relies on the order in which the repository lists the chapters. With chapters 11, 12, 13 and
  // page 5 of 20 in chapter 12, chapter 11 is written as completed, 12 gets index 4 and not
  // completed, and 13 goes into later.
  bool past = false;
  for (const auto& c : *chapters) {
    Result<void> w;
    if (past) {
      later.push_back(c.ID);
      continue;
    }
    if (c.ID == chapterID) {
      past = true;
      // Completed only on the last page of a known count: page 20 of 20 is stored as index 19 and
      // completed, page 19 as index 18 and not completed.
      w = progress_->UpsertForced(r.ctx, *mangaID, c.ID, page - 1, c.PageCount > 0 && page == c.PageCount);
    } else {
      w = progress_->UpsertForced(r.ctx, *mangaID, c.ID, lastPage(c), true);
    }
    if (!w) return httpx::Fail(r, *log_, w.error(), Problem::ProgressSaveFailed);
  }
  // Empty when the target is the last chapter, and then there is nothing to clear.
  if (!later.empty()) {
    if (auto cleared = progress_->ClearForChapters(r.ctx, *mangaID, later); !cleared)
      return httpx::Fail(r, *log_, cleared.error(), Problem::LaterProgressClearFailed);
  }
  // Read back so that the answer shows the stored row, including fields the forced write was not
  // given here.
  auto row = progress_->GetByChapter(r.ctx, *mangaID, chapterID);
  if (!row) return httpx::Fail(r, *log_, row.error(), Problem::PositionRereadFailed);
  return httpx::WriteJSON(200, progressResponse(*row, true));
}

http::Response ProgressHandler::SetChapterRead(http::Request& r) {
  auto id = parseInt64(r.Param("id"));
  if (!id) return httpx::Answer(Problem::InvalidChapterID);
  auto body = JSONBody::Parse(r.body);
  // The optional tells a missing key from an explicit false, which is a valid request to mark the
  // chapter unread.
  std::optional<bool> read;
  if (!body || !body->Bool("read", read) || !read) return httpx::Answer(Problem::MissingRead);

  const Problem failure = *read ? Problem::MarkReadFailed : Problem::MarkUnreadFailed;
  auto chapter = chapters_->GetByID(r.ctx, *id);
  if (!chapter) return httpx::Fail(r, *log_, chapter.error(), Problem::ChapterNotFound, failure);
  // The series id is taken from the chapter's row, as the request names only the chapter. Reading
  // a 20-page chapter stores index 19 as completed; unreading clears its progress instead of
  // storing a position at the start.
  Result<void> w = *read ? progress_->UpsertForced(r.ctx, chapter->MangaID, chapter->ID, lastPage(*chapter), true)
                         : progress_->ClearForChapters(r.ctx, chapter->MangaID, {chapter->ID});
  if (!w) return httpx::Fail(r, *log_, w.error(), failure);
  return httpx::WriteJSON(200, json::object{{"read", *read}});
}

http::Response ProgressHandler::History(http::Request& r) {
  auto entries = progress_->RecentHistory(r.ctx, 200);
  if (!entries) return httpx::Fail(r, *log_, entries.error(), Problem::HistoryReadFailed);
  json::array list;
  list.reserve(entries->size());
  for (const auto& e : *entries) {
    json::object o;
    o["manga_id"] = e.manga_id;
    o["manga_title"] = e.manga_title;
    // Left out when no cover is set, so clients must expect the key to be missing. Series 42 with
    // a cover gives "/api/v1/covers/42".
    if (e.cover_set) o["cover_url"] = "/api/v1/covers/" + std::to_string(e.manga_id);
    o["chapter_id"] = e.chapter_id;
    o["chapter_key"] = e.chapter_key;
    o["page_index"] = e.page_index;
    o["scroll_ratio"] = JSONNumber(e.scroll_ratio);
    o["completed"] = e.completed;
    o["updated_at"] = e.updated_at;
    list.push_back(std::move(o));
  }
  return httpx::WriteJSON(200, json::object{{"entries", std::move(list)}});
}

}  // namespace korvel::handlers
