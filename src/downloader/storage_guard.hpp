#pragma once
// Keeps downloads from filling the library's disk: the free space of the
// library's volume against a minimum the owner sets (setting
// storage_min_free_mb, 0 switches the guard off). Measured at most once per
// 10 seconds however many callers ask; a volume that cannot be measured never
// holds downloads back.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class SettingsRepository;
}
namespace korvel::util {
class Logger;
}

namespace korvel::downloader {

inline constexpr int64_t kDefaultMinFreeMB = 2048;
inline constexpr int64_t kMaxMinFreeMB = 1'000'000'000;

struct StorageStatus {
  uint64_t free_bytes = 0;
  int64_t min_free_mb = 0;
  bool blocked = false;
};

class StorageGuard {
 public:
  using MeasureFn = std::function<Result<uint64_t>(const std::string& dir)>;

  // dir: the library root. settings and log may be null (the default minimum,
  // no logging).
  StorageGuard(std::string dir, std::shared_ptr<repository::SettingsRepository> settings,
               std::shared_ptr<util::Logger> log, std::shared_ptr<util::Clock> clock = util::Clock::System());

  // The minimum in MB (2^20 bytes); the default for a missing, unreadable,
  // malformed or negative setting.
  int64_t MinFreeMB(const util::Context& ctx);
  // Read on every call, so a new minimum applies at once.
  StorageStatus Status(const util::Context& ctx);
  // Stores a new minimum; an Invalid error when it is negative or above kMaxMinFreeMB.
  Result<void> SetMinFreeMB(const util::Context& ctx, int64_t mb);

  // For tests: the measurement (default diskspace::FreeBytes) and the minimum.
  void SetMeasure(MeasureFn fn);
  void SetMinFreeMBFn(std::function<int64_t()> fn);

  const std::string& Dir() const { return dir_; }

 private:
  void logTransition(bool blocked, uint64_t freeBytes, int64_t minMB);

  std::string dir_;
  std::shared_ptr<repository::SettingsRepository> settings_;
  std::shared_ptr<util::Logger> log_;
  std::shared_ptr<util::Clock> clock_;

  std::mutex mu_;  // the cache, wasBlocked_, and the two test hooks
  MeasureFn measure_;
  std::function<int64_t()> minFreeMBFn_;
  util::TimePoint cachedAt_{};
  bool measured_ = false;
  uint64_t cachedFree_ = 0;
  std::optional<Error> cachedErr_;
  bool wasBlocked_ = false;
};

}  // namespace korvel::downloader
