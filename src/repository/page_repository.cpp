// Page operations of ChapterRepository, and the page row reader.
#include "repository/page_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/chapter_repository.hpp"

namespace korvel::repository {
namespace {
const std::string kSelectPage = fmt::format("SELECT {} FROM pages WHERE id = ?", kPageColumns);
const std::string kSelectPages =
    fmt::format("SELECT {} FROM pages WHERE chapter_id = ? ORDER BY page_index", kPageColumns);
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

Result<void> replacePages(database::Conn& conn, int64_t chapterID, const std::vector<Page>& pages) {
  TRY_WRAP(conn.Run("DELETE FROM pages WHERE chapter_id = ?", chapterID), "clear existing pages");
  for (const auto& p : pages) {
    // One borrowed statement per row: the handle resets it for the next binding.
    TRY_WRAP(conn.Run("INSERT INTO pages (chapter_id, page_index, filename, width, height, mime_type, file_size, "
                      "checksum) VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
                      chapterID, p.PageIndex, p.Filename, p.Width, p.Height, p.MimeType, p.FileSize, p.Checksum),
             "insert page {}", p.PageIndex);
  }
  TRY_WRAP(conn.Run("UPDATE chapters SET page_count = ? WHERE id = ?", static_cast<int64_t>(pages.size()), chapterID),
           "update page_count");
  return {};
}

Result<void> ChapterRepository::ReplacePages(const util::Context& ctx, int64_t chapterID,
                                             const std::vector<Page>& pages) {
  TRY(ctx.Err());
  auto conn = db_->Acquire();
  auto tx = TRY(conn.Begin());
  TRY(replacePages(conn, chapterID, pages));
  return tx.Commit();
}

Result<Page> ChapterRepository::GetPageByID(const util::Context& ctx, int64_t id) {
  TRY_WRAP(ctx.Err(), "get page {}", id);
  auto conn = db_->Acquire();
  auto st = TRY_WRAP(conn.Prepare(kSelectPage), "get page {}", id);
  st.Bind(1, id);
  if (!TRY_WRAP(st.Step(), "get page {}", id))
    return Error{ErrorKind::NotFound, fmt::format("get page {}: sql: no rows in result set", id)};
  return scanPage(st);
}

Result<std::vector<Page>> ChapterRepository::ListPages(const util::Context& ctx, int64_t chapterID) {
  TRY_WRAP(ctx.Err(), "list pages of chapter {}", chapterID);
  std::vector<Page> out;
  auto conn = db_->Acquire();
  auto st = TRY_WRAP(conn.Prepare(kSelectPages), "list pages of chapter {}", chapterID);
  st.Bind(1, chapterID);
  while (TRY_WRAP(st.Step(), "list pages of chapter {}", chapterID)) out.push_back(scanPage(st));
  return out;
}

Result<std::vector<std::string>> ChapterRepository::PagePathsForManga(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "list page paths of manga {}", mangaID);
  std::vector<std::string> out;
  auto conn = db_->Acquire();
  auto st = TRY_WRAP(conn.Prepare("SELECT c.directory_path, p.filename FROM pages p JOIN chapters c ON c.id = "
                                  "p.chapter_id WHERE c.manga_id = ? AND c.directory_path <> '' AND p.filename <> '' "
                                  "ORDER BY c.chapter_number IS NULL, c.chapter_number, c.chapter_key, p.page_index"),
                     "list page paths of manga {}", mangaID);
  st.Bind(1, mangaID);
  while (TRY_WRAP(st.Step(), "list page paths of manga {}", mangaID))
    out.push_back(fmt::format("{}/{}", st.TextView(0), st.TextView(1)));
  return out;
}

}  // namespace korvel::repository
