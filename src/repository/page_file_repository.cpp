/*
 * Resolves a page id to its image's directory, file name and MIME type with one join on a read
 * connection; when no joined row comes back, the result is NoRows.
 */
#include "repository/page_file_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {
constexpr const char* kGet =
    "SELECT p.id, p.chapter_id, c.directory_path, p.filename, p.mime_type "
    "FROM pages p JOIN chapters c ON c.id = p.chapter_id WHERE p.id = ?";
}  // namespace

Result<PageFile> PageFileRepository::Get(const util::Context& ctx, int64_t pageID) {
  TRY_WRAP(ctx.Err(), "get page file {}", pageID);
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kGet), "get page file {}", pageID);
  st.Bind(1, pageID);
  if (!TRY_WRAP(st.Step(), "get page file {}", pageID)) return NoRows("get page file {}", pageID);
  // Positions follow the select list of kGet and the field order of PageFile.
  return PageFile{st.Int(0), st.Int(1), st.Text(2), st.Text(3), st.Text(4)};
}

StatementSet statements::PageFiles() { return {"page file", {kGet}}; }

}  // namespace korvel::repository
