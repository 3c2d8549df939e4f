/*
 * Keeps a failure count per provider under one mutex and decides from it whether that provider is
 * passed over. An id without an entry is healthy, so a success erases the entry instead of zeroing
 * it. Callers ask ShouldSkip before a call and record the outcome afterwards, which ends or renews
 * the sleep.
 */
#include "source/breaker.hpp"

namespace korvel::source {

Breaker::Breaker(std::shared_ptr<util::Clock> clock) : clock_(clock ? std::move(clock) : util::Clock::System()) {}

void Breaker::SetOnChange(std::function<void()> fn) {
  std::lock_guard l(mu_);
  on_change_ = std::move(fn);
}

bool Breaker::ShouldSkip(std::string_view id) {
  std::lock_guard l(mu_);
  auto it = state_.find(id);
  if (it == state_.end() || !it->second.asleep) return false;
  auto& s = it->second;
  if (s.retry_at && clock_->Now() < *s.retry_at) return true;
  // Time is up: one trial. The count stays, so a failed trial sleeps again at once.
  s.asleep = false;
  return false;
}

void Breaker::RecordSuccess(std::string_view id) {
  {
    std::lock_guard l(mu_);
    if (auto it = state_.find(id); it != state_.end()) state_.erase(it);
  }
  changed();
}

void Breaker::RecordFailure(std::string_view id, std::string_view reason) {
  {
    std::lock_guard l(mu_);
    auto it = state_.find(id);
    if (it == state_.end()) it = state_.emplace(std::string(id), BreakerState{}).first;
    auto& s = it->second;
    ++s.failures;
    s.reason = std::string(reason);
    // After a sleep the count is still 3, so a failed trial makes it 4 and starts a fresh 30
    // minutes.
    if (s.failures >= kSleepAfter) {
      s.asleep = true;
      s.retry_at = clock_->Now() + kSleepFor;
    }
  }
  changed();
}

void Breaker::Wake(std::string_view id) { RecordSuccess(id); }

std::optional<BreakerState> Breaker::State(std::string_view id) const {
  std::lock_guard l(mu_);
  auto it = state_.find(id);
  if (it == state_.end()) return std::nullopt;
  return it->second;
}

std::map<std::string, BreakerState> Breaker::Snapshot() const {
  std::lock_guard l(mu_);
  return {state_.begin(), state_.end()};
}

void Breaker::changed() {
  // Copied under the lock but run after it: a callback that exports the state locks mu_ again,
  // which would deadlock.
  std::function<void()> fn;
  {
    std::lock_guard l(mu_);
    fn = on_change_;
  }
  if (fn) fn();
}

}  // namespace korvel::source
