/*
 * Computes the library and reading figures, one SQL query per figure. Methods that return a number
 * check the context and pass their query to countOf, which takes the first column of the single
 * row; the list methods and LastRead step through their own statements. Because the reads are
 * separate, figures fetched one after the other may reflect different states of the tables.
 */
#include "repository/stats_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

constexpr const char* kCountMangas = "SELECT COUNT(*) FROM mangas";
constexpr const char* kCountFavorites = "SELECT COUNT(*) FROM favorites";
constexpr const char* kCountChapters = "SELECT COUNT(*) FROM chapters";
constexpr const char* kCountChaptersRead = "SELECT COUNT(*) FROM reading_progress WHERE completed = 1";
// This compares texts, so since must have the same form as the stored updated_at to sort correctly
// against it.
constexpr const char* kCountChaptersReadSince =
    "SELECT COUNT(*) FROM reading_progress WHERE completed = 1 AND updated_at >= ?";
// page_index counts from 0, hence the + 1. With 20 pages, index 4 gives 5, index 30 is capped to
// 20, and index -3 gives -2, raised to 0. The two-argument MIN and MAX are SQLite's per-row
// functions, not aggregates. COALESCE turns the NULL that SUM gives over no rows into 0.
constexpr const char* kPagesRead =
    "SELECT COALESCE(SUM(CASE WHEN rp.completed = 1 THEN c.page_count "
    "ELSE MAX(0, MIN(rp.page_index + 1, c.page_count)) END), 0) "
    "FROM reading_progress rp JOIN chapters c ON c.id = rp.chapter_id";
// DISTINCT counts a series once even when several of its chapters are open.
constexpr const char* kSeriesInProgress =
    "SELECT COUNT(DISTINCT manga_id) FROM reading_progress WHERE completed = 0 AND page_index > 0";
// The first 10 characters are the day, and in year-month-day form text order is date order. LIMIT
// counts distinct days, not rows.
constexpr const char* kReadingDays =
    "SELECT DISTINCT substr(updated_at, 1, 10) AS day FROM reading_progress ORDER BY day DESC LIMIT ?";
constexpr const char* kGenreLists = "SELECT genres FROM mangas WHERE genres != ''";
// The inner joins pass over progress whose series or chapter is gone. Among equal times the higher
// id wins, so the result is stable.
constexpr const char* kLastRead =
    "SELECT rp.manga_id, rp.chapter_id, m.title, c.title, c.chapter_key, rp.page_index "
    "FROM reading_progress rp JOIN mangas m ON m.id = rp.manga_id JOIN chapters c ON c.id = rp.chapter_id "
    "ORDER BY rp.updated_at DESC, rp.id DESC LIMIT 1";

Result<int64_t> countOf(database::Db& db, const char* sql, std::string_view what, std::string_view arg = {}) {
  auto c = db.Read();
  auto st = TRY_WRAP(c.Prepare(sql), "count {}", what);
  // An empty arg stands for a query without a parameter, so nothing is bound.
  if (!arg.empty()) st.Bind(1, arg);
  // The queries passed here are aggregates without GROUP BY, which give one row even on empty
  // tables; no row is therefore an error, not a zero.
  if (!TRY_WRAP(st.Step(), "count {}", what)) return Errorf("count {}: no row", what);
  return st.Int(0);
}

}  // namespace

Result<int64_t> StatsRepository::CountMangas(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count mangas");
  return countOf(*db_, kCountMangas, "mangas");
}

Result<int64_t> StatsRepository::CountFavorites(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count favorites");
  return countOf(*db_, kCountFavorites, "favorites");
}

Result<int64_t> StatsRepository::CountChapters(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count chapters");
  return countOf(*db_, kCountChapters, "chapters");
}

Result<int64_t> StatsRepository::CountChaptersRead(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count chapters read");
  return countOf(*db_, kCountChaptersRead, "chapters read");
}

Result<int64_t> StatsRepository::CountChaptersReadSince(const util::Context& ctx, std::string_view since) {
  TRY_WRAP(ctx.Err(), "count chapters read since {}", since);
  return countOf(*db_, kCountChaptersReadSince, "chapters read since", since);
}

Result<int64_t> StatsRepository::PagesRead(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count pages read");
  return countOf(*db_, kPagesRead, "pages read");
}

Result<int64_t> StatsRepository::CountSeriesInProgress(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count series in progress");
  return countOf(*db_, kSeriesInProgress, "series in progress");
}

Result<std::vector<std::string>> StatsRepository::ReadingDays(const util::Context& ctx, int limit) {
  TRY_WRAP(ctx.Err(), "list reading days");
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kReadingDays), "list reading days");
  st.Bind(1, int64_t{limit});
  std::vector<std::string> days;
  while (TRY_WRAP(st.Step(), "list reading days")) days.push_back(st.Text(0));
  return days;
}

Result<std::vector<std::string>> StatsRepository::GenreLists(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "list genres");
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kGenreLists), "list genres");
  std::vector<std::string> lists;
  while (TRY_WRAP(st.Step(), "list genres")) lists.push_back(st.Text(0));
  return lists;
}

Result<std::optional<LastReadEntry>> StatsRepository::LastRead(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "last read");
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kLastRead), "last read");
  if (!TRY_WRAP(st.Step(), "last read")) return std::optional<LastReadEntry>{};
  // Filled by position: the column order of kLastRead has to match the field order of
  // LastReadEntry.
  return std::optional<LastReadEntry>{
      LastReadEntry{st.Int(0), st.Int(1), st.Text(2), st.Text(3), st.Text(4), st.Int(5)}};
}

StatementSet statements::Stats() {
  return {"stats",
          {kCountMangas, kCountFavorites, kCountChapters, kCountChaptersRead, kCountChaptersReadSince, kPagesRead,
           kSeriesInProgress, kReadingDays, kGenreLists, kLastRead}};
}

}  // namespace korvel::repository
