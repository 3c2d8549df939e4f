/*
 * Keeps bookmarks in SQLite, where a conflict on manga_id turns a second insert for a series into
 * an update. Writes use a connection from Acquire, the listing one from Read. Rows are decoded by
 * column position in scanBookmark, so both SELECTs must begin with the same six columns in the
 * same order.
 */
#include "repository/bookmark_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

// An update keeps the row's id but renews created_at, so that column tells when the bookmark was
// last set, not when the series first got one.
constexpr const char* kAdd =
    "INSERT INTO bookmarks (manga_id, chapter_id, real_page, real_total) VALUES (?, ?, ?, ?) "
    "ON CONFLICT(manga_id) DO UPDATE SET chapter_id = excluded.chapter_id, real_page = excluded.real_page, "
    "real_total = excluded.real_total, created_at = " KORVEL_SQL_NOW;

constexpr const char* kByManga =
    "SELECT id, manga_id, chapter_id, real_page, real_total, created_at FROM bookmarks WHERE manga_id = ?";

// "IS NULL" yields 0 or 1 and sorts first, which puts chapters without a number last; SQLite would
// otherwise place NULL at the front. Numbers 2, NULL, 1 come out as 1, 2, NULL.
constexpr const char* kListByManga =
    "SELECT b.id, b.manga_id, b.chapter_id, b.real_page, b.real_total, b.created_at, c.chapter_key "
    "FROM bookmarks b JOIN chapters c ON c.id = b.chapter_id WHERE b.manga_id = ? "
    "ORDER BY c.chapter_number IS NULL, c.chapter_number, c.chapter_key, b.real_page";

constexpr const char* kDelete = "DELETE FROM bookmarks WHERE id = ?";

Bookmark scanBookmark(const database::Stmt& s) {
  Bookmark b;
  b.id = s.Int(0);
  b.manga_id = s.Int(1);
  b.chapter_id = s.Int(2);
  b.real_page = s.Int(3);
  b.real_total = s.Int(4);
  b.created_at = s.Text(5);
  return b;
}

}  // namespace

Result<Bookmark> BookmarkRepository::Add(const util::Context& ctx, const Bookmark& b) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kAdd, b.manga_id, b.chapter_id, b.real_page, b.real_total), "add bookmark");
  // Looking the row up by manga_id works after an insert and an update alike, and brings back the
  // id and created_at the database holds.
  auto st = TRY_WRAP(c.Prepare(kByManga), "add bookmark");
  st.Bind(1, b.manga_id);
  if (!TRY_WRAP(st.Step(), "add bookmark")) return NoRows("add bookmark");
  return scanBookmark(st);
}

Result<void> BookmarkRepository::Delete(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kDelete, id), "delete bookmark {}", id);
  return Ok();
}

Result<std::vector<Bookmark>> BookmarkRepository::ListByManga(const util::Context& ctx, int64_t manga_id) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kListByManga), "list bookmarks for manga {}", manga_id);
  st.Bind(1, manga_id);
  std::vector<Bookmark> out;
  while (TRY_WRAP(st.Step(), "list bookmarks for manga {}", manga_id)) {
    Bookmark b = scanBookmark(st);
    // Read here and not in scanBookmark because the query Add uses has no seventh column.
    b.chapter_key = st.Text(6);
    out.push_back(std::move(b));
  }
  return out;
}

StatementSet statements::Bookmarks() { return {"bookmark", {kAdd, kByManga, kListByManga, kDelete}}; }

}  // namespace korvel::repository
