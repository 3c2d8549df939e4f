#include "api/handlers/chapter_handler.hpp"

#include <filesystem>
#include <system_error>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "api/handlers/common.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/page_file_repository.hpp"
#include "storage/storage.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using http::Request;
using http::Response;

namespace {
Response internalError(std::string_view message) { return httpx::WriteError(500, "internal_error", message); }
}  // namespace

Response ChapterHandler::Pages(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto pages = Chapters->ListPages(r.ctx, *id);
  if (!pages) return internalError("Impossible de charger les pages");
  if (pages->empty()) return httpx::WriteError(404, "chapter_not_found", "Chapitre introuvable ou sans page");

  json::array items;
  items.reserve(pages->size());
  for (const auto& p : *pages) {
    json::object o;
    o["id"] = p.ID;
    o["index"] = p.PageIndex;
    o["url"] = "/api/v1/pages/" + std::to_string(p.ID) + "/image";
    if (p.Width != 0) o["width"] = p.Width;
    if (p.Height != 0) o["height"] = p.Height;
    items.emplace_back(std::move(o));
  }
  double aspect = 0;
  if (Mangas) {
    if (auto c = Chapters->GetByID(r.ctx, *id)) {
      if (auto a = Mangas->PageAspect(r.ctx, c->MangaID)) aspect = *a;
    }
  }
  json::object body;
  body["chapter_id"] = *id;
  body["page_count"] = items.size();
  body["pages"] = std::move(items);
  body["series_page_aspect"] = aspect;
  return httpx::WriteJSON(200, body);
}

Response ChapterHandler::PageImage(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto f = PageFiles->Get(r.ctx, *id);
  if (!f) {
    if (f.error().Is(ErrorKind::NotFound)) return httpx::WriteError(404, "page_not_found", "Page introuvable");
    return internalError("Impossible de charger cette page");
  }
  // Page and chapter come from one joined read: the hot path of the reader.
  auto path = Storage->Resolve(f->DirectoryPath + "/" + f->Filename);
  if (!path) return httpx::WriteError(404, "page_not_found", "Page introuvable");

  Response base;
  if (!f->MimeType.empty()) base.headers.Set("Content-Type", f->MimeType);
  base.headers.Set("Cache-Control", "private, max-age=86400, immutable");
  return http::ServeFile(r, *path, std::move(base), Storage.get());
}

Response ChapterHandler::Delete(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto chapter = Chapters->GetByID(r.ctx, *id);
  if (!chapter) {
    if (chapter.error().Is(ErrorKind::NotFound))
      return httpx::WriteError(404, "chapter_not_found", "Chapitre introuvable");
    return internalError("Impossible de charger ce chapitre");
  }
  auto dir = Storage->Resolve(chapter->DirectoryPath);
  // A stored path that cleans down to the root itself would take the whole
  // library with it.
  if (!dir || *dir == Storage->Root) return internalError("Impossible de localiser le dossier du chapitre");

  // Never through a link out of the library (a series folder replaced by one).
  if (auto removed = Storage->RemoveDir(chapter->DirectoryPath); !removed) {
    if (Logger)
      Logger->Error("chapter_delete_files_failed",
                    {{"chapter_id", *id}, {"path", *dir}, {"error", removed.error().message}});
    return internalError("Impossible de supprimer les fichiers du chapitre");
  }
  if (auto d = Chapters->Delete(r.ctx, *id); !d) return internalError("Impossible de supprimer ce chapitre");
  return Response(204);
}

}  // namespace korvel::handlers
