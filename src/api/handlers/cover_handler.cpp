#include "api/handlers/cover_handler.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "api/handlers/common.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "imaging/header_size.hpp"
#include "httpx/problems.hpp"
#include "repository/manga_repository.hpp"
#include "storage/open_file.hpp"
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
  // A regular file inside the library, opened once: the thumbnail and the
  // fallback both use this descriptor, never the path again.
  auto cover = storage_->Open(m->CoverPath);
  if (!cover) return httpx::Answer(Problem::CoverNotFound);
  const std::string source = *storage_->Resolve(m->CoverPath);

  if (thumbs_) {
    if (auto thumbPath = thumbs_->Path(source, *cover)) {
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
  // The original goes out only when its first bytes are an image's.
  char head[32];
  const ssize_t n = ::pread(cover->Fd(), head, sizeof head, 0);
  if (n <= 0 || imaging::SniffImageFormat(std::string_view(head, size_t(n))).empty())
    return httpx::Answer(Problem::CoverNotFound);
  const struct stat st = cover->Stat();
  auto handle = std::make_shared<http::FileHandle>(cover->Release());
  Response base;
  base.headers.Set("Cache-Control", "private, max-age=3600");
  return http::ServeOpenFile(r, std::move(handle), st, source, std::move(base));
}

}  // namespace korvel::handlers
