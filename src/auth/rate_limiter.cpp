#include "auth/rate_limiter.hpp"

namespace korvel::auth {

RateLimiter::RateLimiter(int limit, std::chrono::milliseconds window, std::shared_ptr<util::Clock> clock)
    : limit_(limit), window_(window), clock_(std::move(clock)) {}

bool RateLimiter::Allow(std::string_view key) {
  std::lock_guard l(mu_);
  const auto now = clock_->Now();
  const auto cutoff = now - window_;
  // Every address that ever knocked would otherwise stay in the map for good;
  // once per window, forget the keys with nothing left inside it.
  if (now - last_sweep_ >= window_) sweep(cutoff);

  auto& times = attempts_[std::string(key)];
  while (!times.empty() && times.front() <= cutoff) times.pop_front();
  if (static_cast<int>(times.size()) < limit_) {
    times.push_back(now);
    return true;
  }
  return false;
}

void RateLimiter::sweep(util::TimePoint cutoff) {
  std::erase_if(attempts_, [&](const auto& kv) { return kv.second.empty() || kv.second.back() <= cutoff; });
  last_sweep_ = clock_->Now();
}

size_t RateLimiter::Keys() const {
  std::lock_guard l(mu_);
  return attempts_.size();
}

}  // namespace korvel::auth
