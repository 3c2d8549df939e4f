#include "api/handlers/cover_handler.hpp"

#include <filesystem>

#include "api/handlers/common.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/manga_repository.hpp"
#include "storage/storage.hpp"
#include "thumb/cache.hpp"

namespace korvel::handlers {

using http::Request;
using http::Response;
using httpx::Problem;

CoverHandler::CoverHandler(std::shared_ptr<repository::MangaRepository> mangas,
                           std::shared_ptr<const storage::Storage> storage, std::shared_ptr<const thumb::Cache> thumbs,
                           std::shared_ptr<util::Logger> log)
    : mangas_(std::move(mangas)),
      storage_(std::move(storage)),
      thumbs_(std::move(thumbs)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

Response CoverHandler::Get(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto m = mangas_->GetByID(r.ctx, *id);
  if (!m) return httpx::Fail(r, *log_, m.error(), Problem::MangaNotFound, Problem::MangaLoadFailed);
  if (m->CoverPath.empty()) return httpx::Answer(Problem::CoverNotFound);
  auto source = storage_->Resolve(m->CoverPath);
  if (!source) return httpx::Answer(Problem::CoverNotFound);

  if (thumbs_) {
    if (auto thumbPath = thumbs_->Path(*source)) {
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
