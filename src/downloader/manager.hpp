#pragma once
// The download queue: jobs live in the database (download_jobs); their ids
// wait in a bounded in-memory queue for the worker threads, each of which
// downloads one chapter at a time through the pipeline, then has the library
// scanner index it and attaches the job to its series (reading direction,
// metadata, source, follow). Every change of a job is announced with the
// event "download.updated".
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "repository/download_job_repository.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class MangaRepository;
class MangaReaderSettingsRepository;
class FollowRepository;
struct Manga;
}  // namespace korvel::repository
namespace korvel::scanner {
class Scanner;
}
namespace korvel::source {
class Registry;
}
namespace korvel::util {
class Logger;
}

namespace korvel::downloader {

class Pipeline;
class StorageGuard;

inline constexpr std::string_view kDownloadEvent = "download.updated";
inline constexpr std::string_view kProviderGone = "source indisponible";

struct ManagerOptions {
  size_t queue_capacity = 4096;
  // How long a job held back for lack of disk space waits before the next look.
  std::chrono::milliseconds guard_retry_delay{std::chrono::seconds(30)};
};

// What the manager works with; every field but jobs, registry and pipeline may be null.
struct ManagerDeps {
  std::shared_ptr<repository::DownloadJobRepository> jobs;
  std::shared_ptr<source::Registry> registry;
  std::shared_ptr<Pipeline> pipeline;
  std::shared_ptr<scanner::Scanner> scanner;
  std::shared_ptr<util::Logger> log;
  std::function<void(const std::string&)> broadcast;
  std::shared_ptr<repository::MangaRepository> mangas;
  std::shared_ptr<repository::MangaReaderSettingsRepository> reader_settings;
  std::shared_ptr<repository::FollowRepository> follows;
  std::shared_ptr<StorageGuard> guard;
};

class Manager {
 public:
  explicit Manager(ManagerDeps deps, ManagerOptions opts = {});
  ~Manager();  // stops and joins the threads
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Returns jobs a stopped process left running to the queue, removes the
  // staging folders it left, then starts the workers and schedules every
  // queued job, oldest first. Once only.
  Result<void> Start(const util::Context& ctx, int workers);
  // Waits for the threads started by Start; they end with Start's context.
  void Join();

  // Stores job as queued and schedules it; job is filled from the stored row.
  Result<void> Enqueue(const util::Context& ctx, repository::DownloadJob& job);
  // Enqueue, unless the same remote chapter of the same provider and series
  // already has a queued or running job: job is then that job and the
  // result false.
  Result<bool> EnqueueOnce(const util::Context& ctx, repository::DownloadJob& job);
  // Queues a failed or cancelled job again; any other job is left as it is.
  Result<void> Retry(const util::Context& ctx, int64_t id);
  // Cancels a queued job; any other job is left as it is.
  Result<void> Cancel(const util::Context& ctx, int64_t id);
  // Looks again at once at every job held back for lack of disk space (the
  // owner changed the minimum or freed space): no wait for the next look.
  void RecheckHeld();

  // The series folder a job's chapters go to: the title, or for a provider
  // other than the one whose chapters of that title completed first, the
  // title followed by " (<source name>)". Each provider keeps one folder.
  std::string LibraryFolderFor(const util::Context& ctx, const repository::DownloadJob& job);

 private:
  void announce();
  void schedule(int64_t id);
  void scheduleAfter(int64_t id, std::chrono::milliseconds delay);
  void worker(util::Context ctx);
  void timers(util::Context ctx);
  void process(const util::Context& ctx, int64_t id);
  void fail(const util::Context& ctx, int64_t id, const std::string& message);
  // The run was cut by our own shutdown: back to queued for the next start.
  void interrupted(const util::Context& ctx, int64_t id);
  std::string providerLabel(const std::string& providerID) const;
  void followUp(const util::Context& ctx, const repository::DownloadJob& job, const std::string& folder);

  ManagerDeps d_;
  ManagerOptions opts_;
  std::shared_ptr<util::Logger> log_;

  std::mutex mu_;                    // queue_, timers_, started_
  std::condition_variable cv_;       // work in queue_
  std::condition_variable timerCv_;  // a new entry in timers_
  std::deque<int64_t> queue_;
  std::multimap<std::chrono::steady_clock::time_point, int64_t> timers_;
  bool started_ = false;

  std::mutex enqueueMu_;  // the duplicate check and the insert are one step
  util::Context ctx_;     // Start's context, cancelled by the destructor
  std::vector<std::thread> threads_;
};

// "rtl" for "ja", "vertical" for "ko", "ltr" for any other language.
std::string_view ReadingModeForLanguage(std::string_view language);

}  // namespace korvel::downloader
