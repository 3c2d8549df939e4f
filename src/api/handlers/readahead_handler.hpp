#pragma once
// Readahead: while a followed series is read, the next two chapters its source
// has and the library lacks are queued, so they are on disk in time. A global
// switch turns it on.
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "http/types.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class SettingsRepository;
class FollowRepository;
class ChapterRepository;
class MangaRepository;
class DownloadJobRepository;
struct DownloadJob;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class ReadaheadHandler {
 public:
  static constexpr int kPerTrigger = 2;
  // Queues one job (the download manager's Enqueue).
  using EnqueueFn = std::function<Result<void>(const util::Context&, repository::DownloadJob&)>;

  ReadaheadHandler(std::shared_ptr<repository::SettingsRepository> settings,
                   std::shared_ptr<repository::FollowRepository> follows,
                   std::shared_ptr<repository::ChapterRepository> chapters,
                   std::shared_ptr<repository::MangaRepository> mangas,
                   std::shared_ptr<repository::DownloadJobRepository> jobs, std::shared_ptr<source::Registry> registry,
                   EnqueueFn enqueue, std::shared_ptr<util::Logger> log);

  http::Response Get(http::Request& r);      // GET /api/v1/readahead
  http::Response Update(http::Request& r);   // PUT /api/v1/readahead
  http::Response Trigger(http::Request& r);  // POST /api/v1/mangas/{id}/readahead

  // The number of chapters queued after the reader opened chapterID.
  int QueueNext(const util::Context& ctx, int64_t mangaID, int64_t chapterID);

 private:
  int queueNext(const util::Context& ctx, int64_t mangaID, int64_t chapterID);
  std::shared_ptr<std::mutex> seriesLock(int64_t mangaID);

  std::shared_ptr<repository::SettingsRepository> settings_;
  std::shared_ptr<repository::FollowRepository> follows_;
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<repository::DownloadJobRepository> jobs_;
  std::shared_ptr<source::Registry> registry_;
  EnqueueFn enqueue_;
  std::shared_ptr<util::Logger> log_;

  std::mutex locks_mu_;
  std::map<int64_t, std::weak_ptr<std::mutex>> locks_;  // one decision per series at a time
};

}  // namespace korvel::handlers
