#include "repository/page_file_repository.hpp"

#include "database/sqlite.hpp"

namespace korvel::repository {

Result<PageFile> PageFileRepository::Get(const util::Context& ctx, int64_t pageID) {
  TRY_WRAP(ctx.Err(), "get page file {}", pageID);
  auto conn = db_->Acquire();
  auto st = TRY_WRAP(conn.Prepare("SELECT p.id, p.chapter_id, c.directory_path, p.filename, p.mime_type "
                                  "FROM pages p JOIN chapters c ON c.id = p.chapter_id WHERE p.id = ?"),
                     "get page file {}", pageID);
  st.Bind(1, pageID);
  if (!TRY_WRAP(st.Step(), "get page file {}", pageID))
    return Error{ErrorKind::NotFound, fmt::format("get page file {}: sql: no rows in result set", pageID)};
  return PageFile{st.Int(0), st.Int(1), st.Text(2), st.Text(3), st.Text(4)};
}

}  // namespace korvel::repository
