#include "api/handlers/cover_handler.hpp"

#include <filesystem>

#include "api/handlers/common.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "repository/manga_repository.hpp"
#include "storage/storage.hpp"
#include "thumb/cache.hpp"

namespace korvel::handlers {

using http::Request;
using http::Response;

Response CoverHandler::Get(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto m = Mangas->GetByID(r.ctx, *id);
  if (!m) {
    if (m.error().Is(ErrorKind::NotFound)) return httpx::WriteError(404, "manga_not_found", "Manga introuvable");
    return httpx::WriteError(500, "internal_error", "Impossible de charger ce manga");
  }
  if (m->CoverPath.empty()) return httpx::WriteError(404, "cover_not_found", "Ce manga n'a pas de couverture");
  auto source = Storage->Resolve(m->CoverPath);
  if (!source) return httpx::WriteError(404, "cover_not_found", "Ce manga n'a pas de couverture");

  if (Thumbs) {
    if (auto thumbPath = Thumbs->Path(*source)) {
      // The thumbnail's file name is its key, so the tag always names the
      // file served even when the cover changes meanwhile.
      const std::string key = std::filesystem::path(*thumbPath).stem().string();
      Response base;
      base.headers.Set("Content-Type", "image/jpeg");
      base.headers.Set("ETag", thumb::Cache::ETag(key));
      base.headers.Set("Cache-Control", "private, max-age=86400");
      return http::ServeFile(r, *thumbPath, std::move(base));
    }
  }
  Response base;
  base.headers.Set("Cache-Control", "private, max-age=3600");
  return http::ServeFile(r, *source, std::move(base));
}

}  // namespace korvel::handlers
