#pragma once
// A download manager over a real database, library scanner and registry, with
// Suwayomi sources on the stand-in Suwayomi server (which also serves the
// page images).
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "downloader/manager.hpp"
#include "downloader/storage_guard.hpp"
#include "repository/download_job_repository.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/fresh_db.hpp"
#include "util/log.hpp"

namespace korvel::repository {
class MangaRepository;
class ChapterRepository;
class FollowRepository;
class SettingsRepository;
class MangaReaderSettingsRepository;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
class SuwayomiClient;
}  // namespace korvel::source
namespace korvel::scanner {
class Scanner;
}

namespace korvel::testing {

class DownloadWorld {
 public:
  // Source "1" is "Source A" (ja), source "2" is "Source B" (fr); both list
  // "Kagurabachi" (series 10 and 20) with chapters 101..103 and 201..203 of
  // three pages each, every page a real image.
  DownloadWorld();
  ~DownloadWorld();

  // A manager over this world (stopped first when one runs).
  downloader::Manager& NewManager(downloader::ManagerOptions opts = {});
  // Starts it on a fresh context; Stop cancels that context and joins.
  void Start(int workers = 2);
  void Stop();

  repository::DownloadJob Job(const std::string& source, const std::string& manga, const std::string& chapter,
                              const std::string& chapterName = "");
  // Enqueues and returns the stored job.
  repository::DownloadJob Enqueue(repository::DownloadJob job);
  // Polls until the job has the status (bounded: a hang fails the test).
  repository::DownloadJob WaitFor(int64_t id, std::string_view status);
  repository::DownloadJob Get(int64_t id);
  // Remote chapter ids in the order ChapterPages was asked for them.
  std::vector<std::string> PageListsAsked();
  size_t Logged(std::string_view event);

  FakeSuwayomi suwa;
  FreshDb f;
  std::string library;
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  std::shared_ptr<util::Logger> log = std::make_shared<util::Logger>(sink, util::Level::Debug);
  std::shared_ptr<repository::DownloadJobRepository> jobs;
  std::shared_ptr<repository::MangaRepository> mangas;
  std::shared_ptr<repository::ChapterRepository> chapters;
  std::shared_ptr<repository::FollowRepository> follows;
  std::shared_ptr<repository::SettingsRepository> settings;
  std::shared_ptr<repository::MangaReaderSettingsRepository> readerSettings;
  std::shared_ptr<source::Registry> registry;
  std::shared_ptr<scanner::Scanner> scanner;
  std::shared_ptr<downloader::StorageGuard> guard;
  std::atomic<int> events{0};
  std::atomic<int64_t> minFreeMB{0};  // the guard's minimum (0: off)
  std::atomic<int> guardLooks{0};
  std::unique_ptr<downloader::Manager> manager;
  util::Context ctx;
};

}  // namespace korvel::testing
