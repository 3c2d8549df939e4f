#include "auth/rate_limiter.hpp"

#include <algorithm>

namespace korvel::auth {

RateLimiter::RateLimiter(int limit, std::chrono::milliseconds window, std::shared_ptr<util::Clock> clock,
                         int global_per_minute, size_t max_keys)
    : limit_(limit),
      window_(window),
      clock_(std::move(clock)),
      global_per_minute_(global_per_minute),
      max_keys_(std::max<size_t>(max_keys, 1)) {}

bool RateLimiter::Allow(std::string_view keyView) {
  if (limit_ <= 0) return false;
  std::string key(keyView);
  std::lock_guard l(mu_);
  const auto now = clock_->Now();
  const auto cutoff = now - window_;
  // Every address that ever knocked would otherwise stay in the map for good;
  // once per window, forget the keys with nothing left inside it.
  if (now - last_sweep_ >= window_) sweep(cutoff);

  auto it = attempts_.find(key);
  if (it != attempts_.end()) {
    auto& times = it->second;
    while (!times.empty() && times.front() <= cutoff) times.pop_front();
    if (static_cast<int>(times.size()) >= limit_) return false;
  }
  if (global_per_minute_ > 0) {
    const auto minuteAgo = now - std::chrono::minutes(1);
    while (!global_.empty() && global_.front() <= minuteAgo) global_.pop_front();
    if (static_cast<int>(global_.size()) >= global_per_minute_) return false;
    global_.push_back(now);
  }
  if (it == attempts_.end()) {
    if (attempts_.size() >= max_keys_) {
      sweep(cutoff);
      if (attempts_.size() >= max_keys_) evictOldest();
    }
    it = attempts_.emplace(std::move(key), std::deque<util::TimePoint>{}).first;
  }
  it->second.push_back(now);
  return true;
}

void RateLimiter::sweep(util::TimePoint cutoff) {
  std::erase_if(attempts_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  last_sweep_ = clock_->Now();
}

// The key whose last attempt is the oldest goes first: it is the one least
// likely to be a client still trying.
void RateLimiter::evictOldest() {
  auto oldest = attempts_.end();
  for (auto it = attempts_.begin(); it != attempts_.end(); ++it)
    if (oldest == attempts_.end() || it->second.empty() ||
        (!oldest->second.empty() && it->second.back() < oldest->second.back()))
      oldest = it;
  if (oldest != attempts_.end()) attempts_.erase(oldest);
}

size_t RateLimiter::Keys() const {
  std::lock_guard l(mu_);
  return attempts_.size();
}

}  // namespace korvel::auth
