#pragma once
// Sliding-window limit on attempts per key (the client address).
#include <chrono>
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
  RateLimiter(int limit, std::chrono::milliseconds window,
              std::shared_ptr<util::Clock> clock = util::Clock::System());

  // Records an attempt and allows it when fewer than limit attempts of this key
  // fall in the last window; a refused attempt is not recorded.
  bool Allow(std::string_view key);

  // Keys currently tracked.
  size_t Keys() const;

 private:
  void sweep(util::TimePoint cutoff);

  const int limit_;
  const std::chrono::milliseconds window_;
  std::shared_ptr<util::Clock> clock_;
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::deque<util::TimePoint>> attempts_;
  util::TimePoint last_sweep_{};
};

}  // namespace korvel::auth
