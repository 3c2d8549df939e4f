/*
 * Serves a chapter's page list and page images, and deletes chapters. Pages gives each page a URL
 * holding its id, and PageImage turns that id back into a file through the database and the
 * storage root. Delete works on the disk first and the database second.
 */
#include "api/handlers/chapter_handler.hpp"

#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/handlers/common.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/page_file_repository.hpp"
#include "storage/storage.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using http::Request;
using http::Response;

using httpx::Problem;

ChapterHandler::ChapterHandler(std::shared_ptr<repository::ChapterRepository> chapters,
                               std::shared_ptr<repository::MangaRepository> mangas,
                               std::shared_ptr<repository::PageFileRepository> pageFiles,
                               std::shared_ptr<const storage::Storage> storage, std::shared_ptr<util::Logger> log)
    : chapters_(std::move(chapters)),
      mangas_(std::move(mangas)),
      pageFiles_(std::move(pageFiles)),
      storage_(std::move(storage)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

Response ChapterHandler::Pages(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto pages = chapters_->ListPages(r.ctx, *id);
  if (!pages) return httpx::Fail(r, *log_, pages.error(), Problem::PagesLoadFailed);
  // An empty list is answered as a problem, so a successful answer has at least one page.
  if (pages->empty()) return httpx::Answer(Problem::ChapterWithoutPages);

  json::array items;
  items.reserve(pages->size());
  for (const auto& p : *pages) {
    json::object o;
    o["id"] = p.ID;
    o["index"] = p.PageIndex;
    // The URL carries the page's database id, not its position: a first page with index 0 and id
    // 512 gets /api/v1/pages/512/image.
    o["url"] = "/api/v1/pages/" + std::to_string(p.ID) + "/image";
    // A zero dimension is left out rather than sent as a real size.
    if (p.Width != 0) o["width"] = p.Width;
    if (p.Height != 0) o["height"] = p.Height;
    items.emplace_back(std::move(o));
  }
  // The aspect is a nicety: without a manga repository, or if either lookup fails, it stays 0 and
  // the page list is still sent.
  double aspect = 0;
  if (mangas_) {
    if (auto c = chapters_->GetByID(r.ctx, *id)) {
      if (auto a = mangas_->PageAspect(r.ctx, c->MangaID)) aspect = *a;
    }
  }
  json::object body;
  body["chapter_id"] = *id;
  // The count must be taken before the next line moves the array away; afterwards it would read 0.
  body["page_count"] = items.size();
  body["pages"] = std::move(items);
  body["series_page_aspect"] = aspect;
  return httpx::WriteJSON(200, body);
}

Response ChapterHandler::PageImage(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto f = pageFiles_->Get(r.ctx, *id);
  if (!f) return httpx::Fail(r, *log_, f.error(), Problem::PageNotFound, Problem::PageLoadFailed);
  // Page and chapter come from one joined read: the hot path of the reader.
  auto path = storage_->Resolve(f->DirectoryPath + "/" + f->Filename);
  // A stored path that storage will not resolve gets the not-found answer, so no file is opened
  // for it.
  if (!path) return httpx::Answer(Problem::PageNotFound);

  Response base;
  if (!f->MimeType.empty()) base.headers.Set("Content-Type", f->MimeType);
  // The browser may reuse the image for a day (86400 seconds) without asking again, while shared
  // caches may not store it. An image replaced under the same page id can therefore look old for
  // that long.
  base.headers.Set("Cache-Control", "private, max-age=86400, immutable");
  return http::ServeFile(r, *path, std::move(base), storage_.get());
}

// The folder goes before the row: if removing it fails, the chapter stays in the database and the
// deletion can be asked for again. The other order could leave files on disk that no row points
// to.
Response ChapterHandler::Delete(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto chapter = chapters_->GetByID(r.ctx, *id);
  if (!chapter) return httpx::Fail(r, *log_, chapter.error(), Problem::ChapterNotFound, Problem::ChapterLoadFailed);
  // The resolved path serves the root check and the error text; RemoveDir below is given the
  // stored path.
  auto dir = storage_->Resolve(chapter->DirectoryPath);
  // A stored path that cleans down to the root itself would take the whole
  // library with it.
  if (!dir || *dir == storage_->Root)
    return httpx::Fail(r, *log_, dir ? Errorf("chapter {} folder is the library root", *id) : dir.error(),
                       Problem::ChapterFolderUnresolved);

  // Never through a link out of the library (a series folder replaced by one).
  if (auto removed = storage_->RemoveDir(chapter->DirectoryPath); !removed)
    return httpx::Fail(r, *log_, Wrap(removed.error(), "remove chapter {} folder {}", *id, *dir),
                       Problem::ChapterFilesDeleteFailed);
  if (auto d = chapters_->Delete(r.ctx, *id); !d) return httpx::Fail(r, *log_, d.error(), Problem::ChapterDeleteFailed);
  return Response(204);
}

}  // namespace korvel::handlers
