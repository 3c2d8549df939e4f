#pragma once
// Sliding-window limit on attempts per key (the client address), with a
// ceiling on the number of keys kept and an optional ceiling on attempts per
// minute whatever the key: a client that finds a way to look like many
// clients still gets few attempts, and costs a bounded amount of memory.
#include <chrono>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "util/clock.hpp"

namespace korvel::auth {

class RateLimiter {
 public:
  static constexpr size_t kDefaultMaxKeys = 4096;

  // global_per_minute: attempts allowed per minute over every key together;
  // 0 for no such ceiling.
  RateLimiter(int limit, std::chrono::milliseconds window, std::shared_ptr<util::Clock> clock = util::Clock::System(),
              int global_per_minute = 0, size_t max_keys = kDefaultMaxKeys);

  // Records an attempt and allows it when fewer than limit attempts of this key
  // fall in the last window and the global ceiling is not reached; a refused
  // attempt is not recorded.
  bool Allow(std::string_view key);

  // Keys currently tracked (never more than max_keys).
  size_t Keys() const;

 private:
  void sweep(util::TimePoint cutoff);
  void evictOldest();

  const int limit_;
  const std::chrono::milliseconds window_;
  std::shared_ptr<util::Clock> clock_;
  const int global_per_minute_;
  const size_t max_keys_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<util::TimePoint>> attempts_;
  std::deque<util::TimePoint> global_;  // allowed attempts of the last minute, every key
  util::TimePoint last_sweep_{};
};

}  // namespace korvel::auth
