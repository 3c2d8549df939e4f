/*
 * Code holding a Clock sees either the system's time or one that stands still until Set or Advance
 * moves it.
 */
#pragma once
#include <chrono>
#include <memory>
#include <mutex>

namespace korvel::util {

using TimePoint = std::chrono::system_clock::time_point;

// Wall clock behind an interface so tests can set the time.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint Now() const = 0;
  static std::shared_ptr<Clock> System();
};

class FakeClock : public Clock {
 public:
  explicit FakeClock(TimePoint t) : t_(t) {}
  TimePoint Now() const override {
    std::lock_guard l(mu_);
    return t_;
  }
  void Set(TimePoint t) {
    std::lock_guard l(mu_);
    t_ = t;
  }
  void Advance(std::chrono::milliseconds d) {
    std::lock_guard l(mu_);
    t_ += d;
  }

 private:
  // Mutable so that the const Now can lock it while another thread moves the time.
  mutable std::mutex mu_;
  TimePoint t_;
};

}  // namespace korvel::util
