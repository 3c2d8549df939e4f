#include "downloader/manager.hpp"

#include "downloader/pipeline.hpp"
#include "downloader/storage_guard.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/reader_settings_repository.hpp"
#include "scanner/scanner.hpp"
#include "source/registry.hpp"
#include "storage/storage.hpp"
#include "textnorm/textnorm.hpp"
#include "util/log.hpp"

namespace korvel::downloader {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

std::string_view ReadingModeForLanguage(std::string_view language) {
  if (language == "ja") return "rtl";
  if (language == "ko") return "vertical";
  return "ltr";
}

Manager::Manager(ManagerDeps deps, ManagerOptions opts)
    : d_(std::move(deps)), opts_(opts), log_(d_.log ? d_.log : util::Logger::Discard()) {}

Manager::~Manager() {
  ctx_.Cancel();
  Join();
}

void Manager::Join() {
  for (auto& t : threads_)
    if (t.joinable()) t.join();
}

void Manager::announce() {
  if (d_.broadcast) d_.broadcast(std::string(kDownloadEvent));
}

Result<void> Manager::Start(const util::Context& ctx, int workers) {
  {
    std::lock_guard l(mu_);
    if (started_) return Errorf("download manager already started");
    started_ = true;
  }
  auto moved = TRY(d_.jobs->RequeueOrphanedRunning(ctx));
  if (moved > 0) log_->Info("download_jobs_requeued_after_restart", {{"count", moved}});
  // Before any worker runs: what a killed process was downloading is only
  // half there and is fetched again from the start.
  if (auto removed = d_.pipeline->RemoveLeftovers(); !removed)
    log_->Warn("download_staging_cleanup_failed", {{"error", removed.error().message}});
  else if (*removed > 0)
    log_->Info("download_staging_cleared", {{"count", *removed}});
  auto queued = TRY(d_.jobs->ListByStatus(ctx, repository::kJobQueued));

  ctx_ = ctx.WithCancel();
  // Wakes the waiting threads when the context ends; the callback only
  // touches the condition variables, which live as long as the threads.
  ctx_.OnCancel([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
    timerCv_.notify_all();
  });
  for (int i = 0; i < workers; ++i) threads_.emplace_back([this, c = ctx_] { worker(c); });
  threads_.emplace_back([this, c = ctx_] { timers(c); });
  for (const auto& j : queued) schedule(j.id);
  return {};
}

void Manager::schedule(int64_t id) {
  {
    std::lock_guard l(mu_);
    if (queue_.size() >= opts_.queue_capacity) {
      log_->Warn("download_queue_full", {{"job_id", id}});
      return;
    }
    queue_.push_back(id);
  }
  cv_.notify_one();
}

void Manager::scheduleAfter(int64_t id, std::chrono::milliseconds delay) {
  {
    std::lock_guard l(mu_);
    timers_.emplace(Clock::now() + delay, id);
  }
  timerCv_.notify_all();
}

void Manager::worker(util::Context ctx) {
  for (;;) {
    int64_t id = 0;
    {
      std::unique_lock l(mu_);
      cv_.wait(l, [&] { return !queue_.empty() || ctx.Done(); });
      if (ctx.Done()) return;
      id = queue_.front();
      queue_.pop_front();
    }
    process(ctx, id);
  }
}

void Manager::timers(util::Context ctx) {
  std::unique_lock l(mu_);
  while (!ctx.Done()) {
    if (timers_.empty()) {
      timerCv_.wait(l);
      continue;
    }
    auto first = timers_.begin();
    // A copy: the entry may be removed while this waits (RecheckHeld).
    const auto when = first->first;
    if (Clock::now() < when) {
      timerCv_.wait_until(l, when);
      continue;
    }
    int64_t id = first->second;
    timers_.erase(first);
    l.unlock();
    schedule(id);
    l.lock();
  }
}

void Manager::RecheckHeld() {
  std::vector<int64_t> held;
  {
    std::lock_guard l(mu_);
    for (const auto& [when, id] : timers_) held.push_back(id);
    timers_.clear();
  }
  timerCv_.notify_all();
  for (int64_t id : held) schedule(id);
}

Result<void> Manager::Enqueue(const util::Context& ctx, repository::DownloadJob& job) {
  TRY(d_.jobs->Create(ctx, job));
  announce();
  schedule(job.id);
  return {};
}

Result<bool> Manager::EnqueueOnce(const util::Context& ctx, repository::DownloadJob& job) {
  std::lock_guard l(enqueueMu_);
  auto active = TRY(d_.jobs->FindActive(ctx, job.provider_id, job.remote_manga_id, job.remote_chapter_id));
  if (active) {
    job = std::move(*active);
    return false;
  }
  TRY(Enqueue(ctx, job));
  return true;
}

Result<void> Manager::Retry(const util::Context& ctx, int64_t id) {
  // Only a finished job: a running one queued again would run twice at once.
  if (!TRY(d_.jobs->RequeueFinished(ctx, id))) return {};
  announce();
  schedule(id);
  return {};
}

Result<void> Manager::Cancel(const util::Context& ctx, int64_t id) {
  auto r = d_.jobs->Cancel(ctx, id);
  announce();
  return r;
}

std::string Manager::providerLabel(const std::string& providerID) const {
  if (d_.registry)
    if (auto p = d_.registry->Get(providerID)) return p->Name();
  return providerID;
}

std::string Manager::LibraryFolderFor(const util::Context& ctx, const repository::DownloadJob& job) {
  // The provider whose chapters of this title completed first owns the plain
  // title for good; any other provider gets its own folder beside it, so
  // each one's chapters stay together whichever downloaded last.
  auto owner = d_.jobs->FirstCompletedProvider(ctx, job.manga_title);
  if (!owner || !*owner || **owner == job.provider_id) return job.manga_title;
  return job.manga_title + " (" + providerLabel(job.provider_id) + ")";
}

void Manager::fail(const util::Context& ctx, int64_t id, const std::string& message) {
  if (auto r = d_.jobs->MarkFailed(ctx, id, message); !r)
    log_->Warn("download_job_fail_not_stored", {{"job_id", id}, {"error", r.error().message}});
  log_->Warn("download_job_failed", {{"job_id", id}, {"error", message}});
  announce();
}

void Manager::interrupted(const util::Context& ctx, int64_t id) {
  // Left running when this cannot be stored: the next start queues it again.
  if (auto r = d_.jobs->ReturnToQueue(ctx, id); !r) return;
  log_->Info("download_job_interrupted", {{"job_id", id}});
  announce();
}

void Manager::process(const util::Context& ctx, int64_t id) {
  auto job = d_.jobs->GetByID(ctx, id);
  if (!job || job->status != repository::kJobQueued) return;

  if (d_.guard && d_.guard->Status(ctx).blocked) {
    announce();
    scheduleAfter(id, opts_.guard_retry_delay);
    return;
  }
  auto marked = d_.jobs->MarkRunning(ctx, id);
  if (!marked || !*marked) return;  // taken, cancelled or unreadable: it stays as it is
  announce();

  auto provider = d_.registry->Get(job->provider_id);
  if (!provider) return fail(ctx, id, std::string(kProviderGone));

  auto pages = provider->ChapterPages(ctx, {job->provider_id, "", job->remote_chapter_id});
  if (!pages) return ctx.Done() ? interrupted(ctx, id) : fail(ctx, id, pages.error().message);
  (void)d_.jobs->ResetProgress(ctx, id, static_cast<int64_t>(pages->size()));
  announce();

  const std::string folder = LibraryFolderFor(ctx, *job);
  auto progress = [&](int done, int total) {
    (void)d_.jobs->UpdateProgress(ctx, id, done, total);
    announce();
  };
  auto files = d_.pipeline->Run(ctx, folder, job->chapter_name, progress, *pages);
  if (!files) return ctx.Done() ? interrupted(ctx, id) : fail(ctx, id, files.error().message);

  // The folders as the pipeline wrote them (sanitised).
  const auto slash = files->path.find('/');
  const std::string written = files->path.substr(0, slash);
  const std::string chapterFolder = files->path.substr(slash + 1);
  if (d_.scanner) {
    // Only the new chapter: the series' other chapters keep their rows and
    // page ids, so a reader inside one of them is never disturbed.
    if (auto r = d_.scanner->ScanNewChapter(ctx, written, chapterFolder); !r) {
      log_->Warn("post_download_targeted_scan_failed", {{"folder", written}, {"error", r.error().message}});
      if (auto full = d_.scanner->Scan(ctx); !full)
        log_->Warn("post_download_scan_failed", {{"error", full.error().message}});
    }
  }
  followUp(ctx, *job, written);

  if (d_.jobs->MarkCompleted(ctx, id)) announce();
}

void Manager::followUp(const util::Context& ctx, const repository::DownloadJob& job, const std::string& folder) {
  if (!d_.mangas) return;
  // The series the chapter went to: the one scanned from its folder when it
  // is known, else the library's ranked title search.
  std::vector<repository::Manga> found;
  if (auto bySlug = d_.mangas->GetBySlug(ctx, scanner::slugify(folder)); bySlug && bySlug->Title == folder) {
    found.push_back(std::move(*bySlug));
  } else {
    auto listed = d_.mangas->List(ctx, textnorm::Normalize(job.manga_title));
    if (!listed) return;
    found = std::move(*listed);
  }
  if (found.empty()) return;
  const auto& best = found.front();
  const bool single = found.size() == 1;
  auto provider = d_.registry ? d_.registry->Get(job.provider_id) : nullptr;

  // Reading direction from the source's language, unless the owner chose one.
  if (d_.reader_settings && !job.source_language.empty() && single)
    (void)d_.reader_settings->SetReadingModeIfUnset(ctx, best.ID, ReadingModeForLanguage(job.source_language));

  // Metadata the source knows; locked fields and an unknown status are left alone.
  if (single && provider) {
    if (auto remote = provider->Manga(ctx, {job.provider_id, "", job.remote_manga_id})) {
      repository::Manga m;
      m.Description = remote->description;
      m.Author = remote->author;
      m.Artist = remote->artist;
      m.Status = remote->status;
      m.Genres = remote->genres;
      (void)d_.mangas->UpdateMetadata(ctx, best.ID, m);
    }
  }

  if (auto r = d_.jobs->SetMangaID(ctx, job.id, best.ID); !r)
    log_->Warn("record_manga_id_failed", {{"job", job.id}, {"error", r.error().message}});
  if (!job.provider_id.empty()) {
    if (auto r = d_.mangas->SetSource(ctx, best.ID, job.provider_id, job.remote_manga_id,
                                      providerLabel(job.provider_id), job.source_language);
        !r)
      log_->Warn("record_manga_source_failed", {{"job", job.id}, {"error", r.error().message}});
  }

  // Downloading a series is taken as the wish to hear of its new chapters.
  if (d_.follows && !job.remote_manga_id.empty()) {
    if (auto r = d_.follows->Follow(ctx, best.ID, job.provider_id, job.remote_manga_id); !r)
      log_->Warn("follow_on_download_failed", {{"manga", job.manga_title}, {"error", r.error().message}});
  }
}

}  // namespace korvel::downloader
