/*
 * Reads and writes chapter rows, singly or in batches, and in batches also replaces the pages
 * under them. A batch runs in one transaction with a savepoint for each chapter, so a failing
 * chapter is undone alone and those before it are still committed. WriteSeries additionally
 * upserts the series where asked and passes its id to the chapters. Full chapter rows share the
 * column list kChapterColumns and are decoded by position in scanChapter, so the two must change
 * together.
 */
#include "repository/chapter_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"
#include "repository/manga_repository.hpp"

namespace korvel::repository {
namespace {

// Has to expand to a string literal, since the statements below join it to the literals around it.
#define KR_NOW KORVEL_SQL_NOW

const std::string kSelectByID = fmt::format("SELECT {} FROM chapters WHERE id = ?", kChapterColumns);
const std::string kSelectByKey =
    fmt::format("SELECT {} FROM chapters WHERE manga_id = ? AND chapter_key = ?", kChapterColumns);
// Chapters without a number go last: 10.5, NULL, 2 are listed as 2, 10.5, NULL. The key settles
// equal numbers and orders the numberless ones.
const std::string kSelectByManga = fmt::format(
    "SELECT {} FROM chapters WHERE manga_id = ? "
    "ORDER BY chapter_number IS NULL, chapter_number, chapter_key",
    kChapterColumns);

// The stored row comes back from the write itself, not from a second query.
const std::string kUpsert = fmt::format(
    "INSERT INTO chapters (manga_id, chapter_key, chapter_number, volume, title, directory_path, published_at, "
    "downloaded_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(manga_id, chapter_key) DO UPDATE SET chapter_number = excluded.chapter_number, "
    "directory_path = excluded.directory_path, scan_stamp = '', updated_at = " KR_NOW " RETURNING {}",
    kChapterColumns);

// The same with the page count of the pages written next to it, for the writes
// of a scan (a separate UPDATE per chapter otherwise).
const std::string kUpsertCounted = fmt::format(
    "INSERT INTO chapters (manga_id, chapter_key, chapter_number, volume, title, directory_path, published_at, "
    "downloaded_at, page_count, scan_stamp) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(manga_id, chapter_key) DO UPDATE SET chapter_number = excluded.chapter_number, "
    "directory_path = excluded.directory_path, page_count = excluded.page_count, "
    "scan_stamp = excluded.scan_stamp, updated_at = " KR_NOW " RETURNING {}",
    kChapterColumns);

constexpr const char* kDelete = "DELETE FROM chapters WHERE id = ?";

// The stamps of a series' chapters, found by the series slug (the scanner
// knows the folder, not the id).
constexpr const char* kScanStamps =
    "SELECT c.directory_path, c.scan_stamp FROM chapters c JOIN mangas m ON m.id = c.manga_id "
    "WHERE m.slug = ? AND c.scan_stamp <> ''";

}  // namespace

// Shared with page_repository.cpp and manga_repository.cpp: statements on a held connection.
Result<std::string> currentTime(database::Conn& conn);
Result<void> writePages(database::Conn& conn, int64_t chapterID, const std::vector<Page>& pages,
                        std::string_view createdAt);
Result<void> upsertManga(database::Conn& conn, Manga& m);
std::vector<std::string_view> pageStatements();

// f is the index of the chapter's first column, for queries that select other columns before it:
// with f = 3 the ID is read from column 3 and UpdatedAt from column 14. A NULL number leaves
// ChapterNumber as constructed.
Chapter scanChapter(const database::Stmt& st, int f) {
  Chapter c;
  c.ID = st.Int(f + 0);
  c.MangaID = st.Int(f + 1);
  c.ChapterKey = st.Text(f + 2);
  if (!st.IsNull(f + 3)) c.ChapterNumber = st.Double(f + 3);
  c.Volume = st.Text(f + 4);
  c.Title = st.Text(f + 5);
  c.DirectoryPath = st.Text(f + 6);
  c.PageCount = static_cast<int>(st.Int(f + 7));
  c.PublishedAt = st.Text(f + 8);
  c.DownloadedAt = st.Text(f + 9);
  c.CreatedAt = st.Text(f + 10);
  c.UpdatedAt = st.Text(f + 11);
  return c;
}

Result<Chapter> ChapterRepository::GetByID(const util::Context& ctx, int64_t id) {
  TRY_WRAP(ctx.Err(), "get chapter {}", id);
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kSelectByID), "get chapter {}", id);
  st.Bind(1, id);
  if (!TRY_WRAP(st.Step(), "get chapter {}", id)) return NoRows("get chapter {}", id);
  return scanChapter(st);
}

Result<Chapter> ChapterRepository::GetByMangaAndKey(const util::Context& ctx, int64_t mangaID, std::string_view key) {
  TRY_WRAP(ctx.Err(), "get chapter {:?} of manga {}", std::string(key), mangaID);
  auto conn = db_->Read();
  auto st = TRY(conn.Prepare(kSelectByKey));
  st.BindAll(mangaID, key);
  if (!TRY(st.Step())) return NoRows("get chapter {:?} of manga {}", std::string(key), mangaID);
  return scanChapter(st);
}

// For a key the series already has, only the number and directory are taken from c; volume, title
// and both dates keep their stored values, and the returned row shows those. This route also
// empties the scan stamp of such a row, so ScanStamps stops listing it until a batch write sets a
// new one.
static Result<Chapter> upsertChapter(database::Conn& conn, const Chapter& c) {
  auto st = TRY(conn.Prepare(kUpsert));
  st.BindAll(c.MangaID, c.ChapterKey, c.ChapterNumber, c.Volume, c.Title, c.DirectoryPath, c.PublishedAt,
             c.DownloadedAt);
  if (!TRY(st.Step())) return NoRows();
  // Copied out before the next Step, which leaves the row behind.
  Chapter stored = scanChapter(st);
  TRY(st.Step());  // runs the statement to its end
  return stored;
}

Result<Chapter> ChapterRepository::Upsert(const util::Context& ctx, const Chapter& c) {
  TRY_WRAP(ctx.Err(), "upsert chapter");
  auto conn = db_->Acquire();
  return TRY_WRAP(upsertChapter(conn, c), "upsert chapter");
}

namespace {

// Upsert and page replacement of one chapter as one savepoint: a failure undoes
// both and leaves the enclosing transaction usable. *inPages tells which step failed.
Result<Chapter> writeChapter(database::Conn& conn, const ChapterRepository::ChapterWrite& w, std::string_view createdAt,
                             bool* inPages) {
  *inPages = false;
  // Prepared once and reused: Exec would compile these for every chapter.
  TRY(conn.Run("SAVEPOINT chapter_write"));
  // A lambda, so that a TRY failing inside leaves only this step and control still reaches the
  // rollback below.
  auto step = [&]() -> Result<Chapter> {
    const Chapter& c = w.chapter;
    auto st = TRY(conn.Prepare(kUpsertCounted));
    // The count comes from the same list that writePages receives, and both lie in one savepoint,
    // so page_count and the page rows change together.
    st.BindAll(c.MangaID, c.ChapterKey, c.ChapterNumber, c.Volume, c.Title, c.DirectoryPath, c.PublishedAt,
               c.DownloadedAt, static_cast<int64_t>(w.pages.size()), w.stamp);
    if (!TRY(st.Step())) return NoRows();
    Chapter stored = scanChapter(st);
    TRY(st.Step());
    *inPages = true;
    TRY(writePages(conn, stored.ID, w.pages, createdAt));
    return stored;
  };
  // RELEASE on success merges the chapter into the enclosing transaction; nothing is permanent
  // before that commits. After a failure ROLLBACK TO undoes the work but keeps the savepoint open,
  // so it needs a RELEASE as well, or the next chapter's savepoint would nest inside it. The
  // results of these two are dropped to return the original error.
  auto stored = step();
  if (stored) {
    TRY(conn.Run("RELEASE chapter_write"));
    return stored;
  }
  (void)conn.Run("ROLLBACK TO chapter_write");
  (void)conn.Run("RELEASE chapter_write");
  return stored;
}

// f() unless the context is done: a cancelled scan stops at its next write.
template <class F>
auto checked(const util::Context& ctx, F&& f) -> decltype(f()) {
  // The caller sees a cancellation as a failure of the write about to start, with inPages still
  // false because f never ran.
  if (auto e = ctx.Err(); !e) return e.error();
  return f();
}

}  // namespace

// Results are in the order of writes. If the third of five fails, the first two are committed,
// *failed gets index 2, the last two are not tried, and the caller receives the error without the
// stored rows. An error before the first write leaves *failed untouched, as does success.
Result<std::vector<Chapter>> ChapterRepository::WriteChapters(const util::Context& ctx,
                                                              const std::vector<ChapterWrite>& writes,
                                                              WriteFailure* failed) {
  std::vector<Chapter> out;
  out.reserve(writes.size());
  auto conn = db_->Acquire();
  // Checked once the connection is held, so a cancellation that came while getting it is noticed
  // before a transaction begins.
  TRY(ctx.Err());
  auto tx = TRY(conn.Begin());
  // Read once, so pages written in this batch are all given the same creation time.
  auto createdAt = TRY(currentTime(conn));
  // A failure is kept here and not returned at once, because the commit after the loop must still
  // run for the earlier chapters.
  std::optional<Error> cause;
  for (size_t i = 0; i < writes.size(); ++i) {
    bool inPages = false;
    auto stored = checked(ctx, [&] { return writeChapter(conn, writes[i], createdAt, &inPages); });
    if (!stored) {
      cause = stored.error();
      if (failed) *failed = WriteFailure{i, inPages};
      break;
    }
    out.push_back(std::move(*stored));
  }
  // Chapters written before a failure stay written, as separate commits would leave them.
  TRY(tx.Commit());
  if (cause) return *cause;
  return out;
}

// Entries are modified: upsertManga works on entry.manga itself, and the chapters get their
// MangaID from it. An entry with upsert off must therefore arrive with a valid manga.ID. *failed
// means something only when an error is returned, since it is filled in before any write; an empty
// list leaves it alone.
Result<void> ChapterRepository::WriteSeries(const util::Context& ctx, std::vector<SeriesWrite>& series,
                                            SeriesFailure* failed) {
  if (series.empty()) return {};
  // A failure before the first write is the first write's.
  if (failed) *failed = SeriesFailure{0, series[0].upsert, {}};
  auto conn = db_->Acquire();
  TRY(ctx.Err());
  auto tx = TRY(conn.Begin());
  auto createdAt = TRY(currentTime(conn));
  std::optional<Error> cause;
  // The inner break leaves just the chapter loop, so the test of cause is what stops the remaining
  // series. If chapter 1 of series 0 fails, *failed names series 0 and chapter 1, while that
  // series' row and its chapter 0 are committed.
  for (size_t s = 0; s < series.size() && !cause; ++s) {
    auto& entry = series[s];
    if (entry.upsert) {
      auto r = checked(ctx, [&] { return upsertManga(conn, entry.manga); });
      if (!r) {
        cause = r.error();
        if (failed) *failed = SeriesFailure{s, true, {}};
        break;
      }
    }
    for (size_t i = 0; i < entry.chapters.size(); ++i) {
      // Replaces whatever id the caller had put there; a new series has none before its upsert.
      entry.chapters[i].chapter.MangaID = entry.manga.ID;
      bool inPages = false;
      auto stored = checked(ctx, [&] { return writeChapter(conn, entry.chapters[i], createdAt, &inPages); });
      if (!stored) {
        cause = stored.error();
        if (failed) *failed = SeriesFailure{s, false, WriteFailure{i, inPages}};
        break;
      }
    }
  }
  // What came before a failure stays written, as separate commits would leave it.
  TRY(tx.Commit());
  if (cause) return *cause;
  return {};
}

Result<std::vector<Chapter>> ChapterRepository::ListByManga(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "list chapters of manga {}", mangaID);
  std::vector<Chapter> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kSelectByManga), "list chapters of manga {}", mangaID);
  st.Bind(1, mangaID);
  while (TRY_WRAP(st.Step(), "list chapters of manga {}", mangaID)) out.push_back(scanChapter(st));
  return out;
}

// Chapters with an empty stamp are left out, and an unknown slug gives an empty list, not an
// error. A folder absent from the result therefore has no stamp to compare with.
Result<std::vector<ChapterRepository::ScanStamp>> ChapterRepository::ScanStamps(const util::Context& ctx,
                                                                                std::string_view slug) {
  TRY_WRAP(ctx.Err(), "list scan stamps of manga {}", slug);
  std::vector<ScanStamp> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kScanStamps), "list scan stamps of manga {}", slug);
  st.Bind(1, slug);
  while (TRY_WRAP(st.Step(), "list scan stamps of manga {}", slug)) out.push_back({st.Text(0), st.Text(1)});
  return out;
}

Result<void> ChapterRepository::Delete(const util::Context& ctx, int64_t id) {
  TRY_WRAP(ctx.Err(), "delete chapter {}", id);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kDelete, id), "delete chapter {}", id);
  return {};
}

// The page statements are listed here as well, since writing a chapter in a batch also writes its
// pages.
StatementSet statements::Chapters() {
  StatementSet set{"chapter", {kSelectByID, kSelectByKey, kSelectByManga, kUpsert, kUpsertCounted, kDelete, kScanStamps}};
  for (auto sql : pageStatements()) set.statements.push_back(sql);
  return set;
}

}  // namespace korvel::repository
