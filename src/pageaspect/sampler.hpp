#pragma once
// The background sampler: a few series a minute, it decodes a sample of each
// unmeasured series' page files and stores the median page aspect of the
// stacked ones (or -1 when too few are stacked) in the series' page_aspect.
#include <chrono>
#include <memory>
#include <mutex>

#include "util/context.hpp"

namespace korvel::repository {
class MangaRepository;
class ChapterRepository;
struct MangaToMeasure;
}  // namespace korvel::repository
namespace korvel::storage {
class Storage;
}
namespace korvel::util {
class Logger;
}

namespace korvel::pageaspect {

class Sampler {
 public:
  Sampler(std::shared_ptr<repository::MangaRepository> mangas, std::shared_ptr<repository::ChapterRepository> chapters,
          std::shared_ptr<const storage::Storage> storage, std::shared_ptr<util::Logger> log);

  // First pass two minutes after start, then one a minute, until ctx ends.
  void Run(const util::Context& ctx);
  // One pass over at most three due series; skipped when a pass is running.
  void RunOnce(const util::Context& ctx);
  // Measures one series and stores its aspect (nothing when ctx ends first).
  void MeasureOne(const util::Context& ctx, const repository::MangaToMeasure& m);

  static constexpr std::chrono::minutes kFirstPass{2};
  static constexpr std::chrono::minutes kInterval{1};
  static constexpr int kSeriesPerPass = 3;
  static constexpr size_t kFilesPerSeries = 12;
  static constexpr size_t kMinStacked = 3;

 private:
  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<const storage::Storage> storage_;
  std::shared_ptr<util::Logger> log_;
  std::mutex running_;
};

}  // namespace korvel::pageaspect
