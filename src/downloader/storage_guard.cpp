/*
 * Compares the free space of one folder's volume with a minimum and reports whether downloads
 * should be held back. Status fetches the minimum afresh, takes the free space from a short-lived
 * cache, and passes the verdict on so that only changes are logged. One non-recursive mutex guards
 * the cache, the last verdict and the hooks, so Status calls its helpers while not holding it.
 */
#include "downloader/storage_guard.hpp"

#include <charconv>
#include <limits>

#include "diskspace/diskspace.hpp"
#include "repository/settings_repository.hpp"
#include "util/log.hpp"

namespace korvel::downloader {

namespace {

using namespace std::chrono_literals;

constexpr auto kCacheFor = 10s;
constexpr uint64_t kMB = 1024 * 1024;

}  // namespace

StorageGuard::StorageGuard(std::string dir, std::shared_ptr<repository::SettingsRepository> settings,
                           std::shared_ptr<util::Logger> log, std::shared_ptr<util::Clock> clock)
    : dir_(std::move(dir)),
      settings_(std::move(settings)),
      log_(log ? std::move(log) : util::Logger::Discard()),
      clock_(clock ? std::move(clock) : util::Clock::System()) {}

void StorageGuard::SetMeasure(MeasureFn fn) {
  std::lock_guard l(mu_);
  measure_ = std::move(fn);
}

// The function given here runs with mu_ held, so it must not call back into this object.
void StorageGuard::SetMinFreeMBFn(std::function<int64_t()> fn) {
  std::lock_guard l(mu_);
  minFreeMBFn_ = std::move(fn);
}

int64_t StorageGuard::MinFreeMB(const util::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (minFreeMBFn_) return minFreeMBFn_();
  }
  if (!settings_) return kDefaultMinFreeMB;
  auto text = settings_->GetString(ctx, repository::settings::kStorageMinFreeMB,
                                   repository::settings::kStorageMinFreeMBDefault);
  if (!text) return kDefaultMinFreeMB;
  int64_t v = 0;
  const char* end = text->data() + text->size();
  auto [p, ec] = std::from_chars(text->data(), end, v);
  // The whole text must be a number: "2048 MB" stops before the end and an overflowing value sets
  // ec, and both give the default. Values above kMaxMinFreeMB are still accepted here.
  if (ec != std::errc() || p != end || text->empty() || v < 0) return kDefaultMinFreeMB;
  return v;
}

Result<void> StorageGuard::SetMinFreeMB(const util::Context& ctx, int64_t mb) {
  if (mb < 0 || mb > kMaxMinFreeMB)
    return MakeError(ErrorKind::Invalid, "storage minimum {} MB out of range 0..{}", mb, kMaxMinFreeMB);
  if (!settings_) return Errorf("no settings to store the storage minimum in");
  return settings_->SetString(ctx, repository::settings::kStorageMinFreeMB, std::to_string(mb));
}

StorageStatus StorageGuard::Status(const util::Context& ctx) {
  const int64_t minMB = MinFreeMB(ctx);
  uint64_t freeBytes = 0;
  std::optional<Error> err;
  {
    // The measurement runs under the lock: callers arriving meanwhile wait
    // for its result instead of measuring again.
    std::lock_guard l(mu_);
    const auto now = clock_->Now();
    // A reading exactly 10 seconds old is still used. Failures are cached like results, so a
    // failing volume is not measured again on every call.
    if (!measured_ || now - cachedAt_ > kCacheFor) {
      auto r = measure_ ? measure_(dir_) : diskspace::FreeBytes(dir_);
      cachedFree_ = r ? *r : 0;
      cachedErr_ = r ? std::nullopt : std::optional<Error>(r.error());
      cachedAt_ = now;
      measured_ = true;
    }
    freeBytes = cachedFree_;
    err = cachedErr_;
  }
  // Returning here leaves wasBlocked_ as it was, so a failed measurement between two blocked
  // readings logs no pause or resume.
  if (err) {
    log_->Warn("storage_guard_measure_failed", {{"dir", dir_}, {"error", err->message}});
    return {0, minMB, false};
  }
  // A minimum too large to express in bytes can never be met.
  const bool tooLarge = static_cast<uint64_t>(minMB) > std::numeric_limits<uint64_t>::max() / kMB;
  // With a minimum of 2048 the limit is 2,147,483,648 bytes, and exactly that much free does not
  // block. Testing tooLarge first keeps the product from wrapping around to a small limit.
  const bool blocked = minMB > 0 && (tooLarge || freeBytes < static_cast<uint64_t>(minMB) * kMB);
  logTransition(blocked, freeBytes, minMB);
  return {freeBytes, minMB, blocked};
}

void StorageGuard::logTransition(bool blocked, uint64_t freeBytes, int64_t minMB) {
  bool was = false;
  {
    std::lock_guard l(mu_);
    // Reading and replacing the old verdict in one locked step lets just one of several
    // simultaneous callers report a given change. The initial false makes a first unblocked
    // verdict silent.
    was = std::exchange(wasBlocked_, blocked);
  }
  if (was == blocked) return;
  if (blocked)
    log_->Warn("storage_guard_paused_queue", {{"free_bytes", freeBytes}, {"min_free_mb", minMB}});
  else
    log_->Info("storage_guard_resumed_queue", {{"free_bytes", freeBytes}, {"min_free_mb", minMB}});
}

}  // namespace korvel::downloader
