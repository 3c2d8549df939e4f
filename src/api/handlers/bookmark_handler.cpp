/*
 * Maps bookmark requests onto the bookmark repository and its rows onto JSON. List and Create
 * share one row format. Create is the one handler that also consults the chapter repository, to
 * check that the chapter belongs to the named series before anything is stored.
 */
#include "api/handlers/bookmark_handler.hpp"

#include <boost/json.hpp>

#include "api/handlers/common.hpp"
#include "api/handlers/json_body.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/bookmark_repository.hpp"
#include "repository/chapter_repository.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

json::object bookmarkDTO(const repository::Bookmark& b) {
  json::object o;
  o["id"] = b.id;
  o["manga_id"] = b.manga_id;
  o["chapter_id"] = b.chapter_id;
  // Left out when empty, so clients must treat the key as optional.
  if (!b.chapter_key.empty()) o["chapter_key"] = b.chapter_key;
  o["real_page"] = b.real_page;
  o["real_total"] = b.real_total;
  o["created_at"] = b.created_at;
  return o;
}

}  // namespace

BookmarkHandler::BookmarkHandler(std::shared_ptr<repository::BookmarkRepository> bookmarks,
                                 std::shared_ptr<repository::ChapterRepository> chapters,
                                 std::shared_ptr<util::Logger> log)
    : bookmarks_(std::move(bookmarks)),
      chapters_(std::move(chapters)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

http::Response BookmarkHandler::List(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto list = bookmarks_->ListByManga(r.ctx, *id);
  if (!list) return httpx::Fail(r, *log_, list.error(), Problem::BookmarksReadFailed);
  json::array out;
  for (const auto& b : *list) out.push_back(bookmarkDTO(b));
  return httpx::WriteJSON(200, json::object{{"bookmarks", std::move(out)}});
}

http::Response BookmarkHandler::Create(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  repository::Bookmark b;
  // The tests run left to right and stop at the first failure, so fields are read only from a
  // parsed body and checked only after they are filled. Pages count from 1: a real_page of 0 is
  // refused.
  if (!body || !body->Int("manga_id", b.manga_id) || !body->Int("chapter_id", b.chapter_id) ||
      !body->Int("real_page", b.real_page) || !body->Int("real_total", b.real_total) || b.manga_id == 0 ||
      b.chapter_id == 0 || b.real_page <= 0)
    return httpx::Answer(Problem::MissingBookmarkFields);

  auto chapter = chapters_->GetByID(r.ctx, b.chapter_id);
  // Only a real read failure is reported as such; a chapter that does not exist falls through to
  // the mismatch answer below.
  if (!chapter && !chapter.error().Is(ErrorKind::NotFound))
    return httpx::Fail(r, *log_, chapter.error(), Problem::BookmarkSaveFailed);
  // If chapter 7 belongs to series 3, a request with manga_id 4 and chapter_id 7 ends here and
  // stores nothing.
  if (!chapter || chapter->MangaID != b.manga_id) return httpx::Answer(Problem::ChapterMismatch);

  auto stored = bookmarks_->Add(r.ctx, b);
  if (!stored) return httpx::Fail(r, *log_, stored.error(), Problem::BookmarkSaveFailed);
  // Built from the row the repository returned, not from the request, which sets no id or creation
  // time.
  return httpx::WriteJSON(200, bookmarkDTO(*stored));
}

http::Response BookmarkHandler::Delete(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto d = bookmarks_->Delete(r.ctx, *id); !d)
    return httpx::Fail(r, *log_, d.error(), Problem::BookmarkDeleteFailed);
  return httpx::WriteJSON(200, json::object{{"ok", true}});
}

}  // namespace korvel::handlers
