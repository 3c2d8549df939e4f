// Page operations of ChapterRepository, and the page row reader.
#include "repository/page_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"
#include "repository/chapter_repository.hpp"

namespace korvel::repository {
namespace {
const std::string kSelectPage = fmt::format("SELECT {} FROM pages WHERE id = ?", kPageColumns);
const std::string kSelectPages =
    fmt::format("SELECT {} FROM pages WHERE chapter_id = ? ORDER BY page_index", kPageColumns);
constexpr const char* kCurrentTime = "SELECT " KORVEL_SQL_NOW;
constexpr const char* kClearPages = "DELETE FROM pages WHERE chapter_id = ?";
// Pages written by anyone but a scan no longer match the folder's stamp.
constexpr const char* kSetPageCount = "UPDATE chapters SET page_count = ?, scan_stamp = '' WHERE id = ?";
constexpr const char* kPagePaths =
    "SELECT c.directory_path, p.filename FROM pages p JOIN chapters c ON c.id = p.chapter_id "
    "WHERE c.manga_id = ? AND c.directory_path <> '' AND p.filename <> '' "
    "ORDER BY c.chapter_number IS NULL, c.chapter_number, c.chapter_key, p.page_index";
}  // namespace

Page scanPage(const database::Stmt& st, int f) {
  Page p;
  p.ID = st.Int(f + 0);
  p.ChapterID = st.Int(f + 1);
  p.PageIndex = static_cast<int>(st.Int(f + 2));
  p.Filename = st.Text(f + 3);
  p.Width = static_cast<int>(st.Int(f + 4));
  p.Height = static_cast<int>(st.Int(f + 5));
  p.MimeType = st.Text(f + 6);
  p.FileSize = st.Int(f + 7);
  p.Checksum = st.Text(f + 8);
  p.CreatedAt = st.Text(f + 9);
  return p;
}

namespace {

constexpr std::string_view kPageInsert =
    "INSERT INTO pages (chapter_id, created_at, page_index, filename, width, height, mime_type, file_size, "
    "checksum) VALUES ";

// "INSERT ... VALUES (?1, ?2, ?3, ..., ?9), (?1, ?2, ?10, ...)": rows share the
// chapter id and the creation time.
std::string insertPagesSQL(size_t rows) {
  std::string sql(kPageInsert);
  int param = 3;
  for (size_t r = 0; r < rows; ++r) {
    sql += r ? ", (?1, ?2" : "(?1, ?2";
    for (int c = 0; c < 7; ++c) sql += fmt::format(", ?{}", param++);
    sql += ')';
  }
  return sql;
}

// Row counts of the multi-row statements: a chapter is written with few of
// them, and the statement cache holds few texts.
constexpr size_t kInsertChunks[] = {64, 32, 16, 8, 4, 2, 1};

const std::string& insertPagesFor(size_t rows) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> out;
    for (size_t n : kInsertChunks) out.push_back(insertPagesSQL(n));
    return out;
  }();
  for (size_t i = 0; i < std::size(kInsertChunks); ++i)
    if (kInsertChunks[i] == rows) return texts[i];
  return texts.back();
}

Result<void> insertPages(database::Conn& conn, int64_t chapterID, std::string_view createdAt, const Page* pages,
                         size_t rows) {
  auto st = TRY(conn.Prepare(insertPagesFor(rows)));
  st.Bind(1, chapterID).Bind(2, createdAt);
  int param = 3;
  for (size_t r = 0; r < rows; ++r) {
    const Page& p = pages[r];
    // The pages outlive the statement handle: their texts are not copied.
    st.Bind(param, p.PageIndex).BindView(param + 1, p.Filename).Bind(param + 2, p.Width).Bind(param + 3, p.Height);
    st.BindView(param + 4, p.MimeType).Bind(param + 5, p.FileSize).BindView(param + 6, p.Checksum);
    param += 7;
  }
  return st.Run();
}

}  // namespace

Result<std::string> currentTime(database::Conn& conn) { return conn.QueryText(kCurrentTime); }

Result<void> writePages(database::Conn& conn, int64_t chapterID, const std::vector<Page>& pages,
                        std::string_view createdAt) {
  TRY_WRAP(conn.Run(kClearPages, chapterID), "clear existing pages");
  // Several rows per statement: the per-statement work is most of the cost of
  // a one-row insert.
  size_t done = 0;
  for (size_t chunk : kInsertChunks) {
    while (pages.size() - done >= chunk) {
      auto r = insertPages(conn, chapterID, createdAt, pages.data() + done, chunk);
      if (!r) {
        if (!r.error().Is(ErrorKind::Conflict) || chunk == 1)
          return Wrap(r.error(), "insert page {}", pages[done].PageIndex);
        // A constraint failure undoes only its own statement and keeps the
        // transaction: redo those rows one by one to name the page that fails.
        for (size_t i = done; i < done + chunk; ++i)
          TRY_WRAP(insertPages(conn, chapterID, createdAt, &pages[i], 1), "insert page {}", pages[i].PageIndex);
      }
      done += chunk;
    }
  }
  return {};
}

Result<void> ChapterRepository::ReplacePages(const util::Context& ctx, int64_t chapterID,
                                             const std::vector<Page>& pages) {
  TRY(ctx.Err());
  auto conn = db_->Acquire();
  auto tx = TRY(conn.Begin());
  TRY(writePages(conn, chapterID, pages, TRY(currentTime(conn))));
  TRY_WRAP(conn.Run(kSetPageCount, static_cast<int64_t>(pages.size()), chapterID), "update page_count");
  return tx.Commit();
}

Result<Page> ChapterRepository::GetPageByID(const util::Context& ctx, int64_t id) {
  TRY_WRAP(ctx.Err(), "get page {}", id);
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kSelectPage), "get page {}", id);
  st.Bind(1, id);
  if (!TRY_WRAP(st.Step(), "get page {}", id)) return NoRows("get page {}", id);
  return scanPage(st);
}

Result<std::vector<Page>> ChapterRepository::ListPages(const util::Context& ctx, int64_t chapterID) {
  TRY_WRAP(ctx.Err(), "list pages of chapter {}", chapterID);
  std::vector<Page> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kSelectPages), "list pages of chapter {}", chapterID);
  st.Bind(1, chapterID);
  while (TRY_WRAP(st.Step(), "list pages of chapter {}", chapterID)) out.push_back(scanPage(st));
  return out;
}

Result<std::vector<std::string>> ChapterRepository::PagePathsForManga(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "list page paths of manga {}", mangaID);
  std::vector<std::string> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kPagePaths), "list page paths of manga {}", mangaID);
  st.Bind(1, mangaID);
  while (TRY_WRAP(st.Step(), "list page paths of manga {}", mangaID))
    out.push_back(fmt::format("{}/{}", st.TextView(0), st.TextView(1)));
  return out;
}

// The page statements of ChapterRepository, for its StatementSet.
std::vector<std::string_view> pageStatements() {
  std::vector<std::string_view> out{kSelectPage, kSelectPages, kCurrentTime, kClearPages, kSetPageCount, kPagePaths};
  for (size_t rows : kInsertChunks) out.push_back(insertPagesFor(rows));
  return out;
}

}  // namespace korvel::repository
