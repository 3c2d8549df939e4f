/*
 * Works out, for one series after another, how tall a single page is relative to its width when
 * the image files hold several pages stacked. Run paces the passes, RunOnce fetches the due
 * series, and MeasureOne opens and decodes a spread of files and writes the result through the
 * manga repository. Repository failures are logged and not retried within the pass.
 */
#include "pageaspect/sampler.hpp"

#include "pageaspect/detect.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "storage/storage.hpp"
#include "util/log.hpp"

namespace korvel::pageaspect {

Sampler::Sampler(std::shared_ptr<repository::MangaRepository> mangas,
                 std::shared_ptr<repository::ChapterRepository> chapters,
                 std::shared_ptr<const storage::Storage> storage, std::shared_ptr<util::Logger> log)
    : mangas_(std::move(mangas)),
      chapters_(std::move(chapters)),
      storage_(std::move(storage)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

void Sampler::Run(const util::Context& ctx) {
  if (!ctx.Sleep(kFirstPass)) return;
  do {
    RunOnce(ctx);
  } while (ctx.Sleep(kInterval));
}

void Sampler::RunOnce(const util::Context& ctx) {
  // Held for the whole pass; a second caller returns at once instead of queueing behind a slow
  // decode.
  std::unique_lock lock(running_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  auto due = mangas_->DueForPageAspect(ctx, kSeriesPerPass);
  if (!due) {
    log_->Warn("page_aspect_list_failed", {{"error", due.error().message}});
    return;
  }
  for (const auto& m : *due) {
    if (ctx.Done()) return;
    MeasureOne(ctx, m);
  }
}

void Sampler::MeasureOne(const util::Context& ctx, const repository::MangaToMeasure& m) {
  auto paths = chapters_->PagePathsForManga(ctx, m.ID);
  if (!paths) {
    log_->Warn("page_aspect_pages_failed", {{"manga_id", m.ID}, {"error", paths.error().message}});
    return;
  }
  if (paths->empty()) return;
  // Opened through the storage: inside the library root once links are
  // resolved, and regular files only (never a FIFO that would block).
  std::vector<std::pair<std::string, storage::RegularFile>> files;
  // With 100 paths the indexes are 0, 8, 16, 25 and so on up to 91; a file that fails to open is
  // left out of the sample.
  for (const auto& rel : Spread(*paths, kFilesPerSeries))
    if (auto f = storage_->Open(rel)) files.emplace_back(rel, std::move(*f));
  std::vector<double> kept;
  for (const auto& [rel, file] : files) {
    if (ctx.Done()) return;  // stopping: the series stays unmeasured
    auto d = DetectFile(file, rel, 0);
    if (d && d->Pages >= 2) kept.push_back(d->PageAspect);
  }
  // Median takes the element at count / 2 of the sorted ratios, so 4 ratios give the third
  // smallest; 2 ratios are too few and store -1.
  const double aspect = kept.size() >= kMinStacked ? Median(kept) : -1;
  if (auto s = mangas_->SetPageAspect(ctx, m.ID, aspect); !s) {
    log_->Warn("page_aspect_save_failed", {{"manga_id", m.ID}, {"error", s.error().message}});
    return;
  }
  log_->Info("page_aspect_measured",
             {{"manga", m.Title}, {"aspect", aspect}, {"stacked_files", kept.size()}, {"sampled", files.size()}});
}

}  // namespace korvel::pageaspect
