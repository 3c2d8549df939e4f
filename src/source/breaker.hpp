#pragma once
// Per-provider circuit breaker: a source that keeps failing is put to sleep
// for a while so searches stop waiting on it, until its retry time comes or
// the user wakes it. Its memory is exported as JSON so it survives restarts.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace korvel::source {

struct BreakerState {
  int failures = 0;  // consecutive failures since the last success
  bool asleep = false;
  // When an asleep provider may be asked again; nullopt is the zero instant
  // (never set, or older than the clock can hold).
  std::optional<util::TimePoint> retry_at;
  std::string reason;  // given with the last failure
};

class Breaker {
 public:
  // Failures in a row that put a provider to sleep, and for how long.
  static constexpr int kSleepAfter = 3;
  static constexpr std::chrono::minutes kSleepFor{30};

  // A null clock means the system clock.
  explicit Breaker(std::shared_ptr<util::Clock> clock = nullptr);

  // Called after every recorded success or failure (never by ShouldSkip or
  // ImportJSON), outside the lock, from whichever task recorded it.
  void SetOnChange(std::function<void()> fn);

  // True while id is asleep and its retry time has not come. Once it has,
  // the first call clears the sleep (the count stays) and the provider gets
  // one trial.
  bool ShouldSkip(std::string_view id);
  void RecordSuccess(std::string_view id);
  void RecordFailure(std::string_view id, std::string_view reason);
  // Forgets id at once, as a success would.
  void Wake(std::string_view id);

  std::optional<BreakerState> State(std::string_view id) const;
  std::map<std::string, BreakerState> Snapshot() const;

  // {"id":{"Failures":3,"Asleep":true,"RetryAt":"…","Reason":"…"},…}, keys in
  // byte order; "{}" when empty.
  std::string ExportJSON() const;
  // Merges saved state in, entry by entry; text that is not such an object is
  // ignored whole. Never calls OnChange.
  void ImportJSON(std::string_view text);

 private:
  void changed();

  std::shared_ptr<util::Clock> clock_;
  mutable std::mutex mu_;
  std::map<std::string, BreakerState, std::less<>> state_;
  std::function<void()> on_change_;
};

// RFC 3339 with up to nine fraction digits, trailing zeros dropped, in UTC;
// nullopt as 0001-01-01T00:00:00Z.
std::string FormatBreakerTime(const std::optional<util::TimePoint>& t);
// Reads that form back (any fraction length, "Z" or a ±hh:mm offset). Times
// before what the clock can hold read as the zero instant, later ones as the
// latest instant. ErrorKind::Invalid when the text is not such a time.
Result<std::optional<util::TimePoint>> ParseBreakerTime(std::string_view text);

}  // namespace korvel::source
