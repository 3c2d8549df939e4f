/*
 * Hands out one shared clock that reads the system's time; the first call creates it.
 */
#include "util/clock.hpp"

namespace korvel::util {

namespace {
class SystemClock : public Clock {
 public:
  TimePoint Now() const override { return std::chrono::system_clock::now(); }
};
}  // namespace

std::shared_ptr<Clock> Clock::System() {
  static auto c = std::make_shared<SystemClock>();
  return c;
}

}  // namespace korvel::util
