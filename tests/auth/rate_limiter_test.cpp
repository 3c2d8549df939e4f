#include <gtest/gtest.h>

#include "auth/rate_limiter.hpp"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;

TEST(RateLimiter, SlidingWindowPerKey) {
  auto clock = std::make_shared<util::FakeClock>(util::TimePoint{} + 1000h);
  RateLimiter rl(10, 5min, clock);
  for (int i = 0; i < 10; ++i) {
    EXPECT_TRUE(rl.Allow("10.0.0.1")) << i;
    clock->Advance(10s);
  }
  EXPECT_FALSE(rl.Allow("10.0.0.1")) << "the eleventh attempt";
  EXPECT_TRUE(rl.Allow("10.0.0.2")) << "another address has its own budget";

  // The first attempt was at t0; only times strictly after now - 5 min count,
  // so it leaves the window at exactly t0 + 5 min.
  clock->Advance(5min - 100s - 1ms);
  EXPECT_FALSE(rl.Allow("10.0.0.1"));
  clock->Advance(1ms);
  EXPECT_TRUE(rl.Allow("10.0.0.1")) << "one slot freed";
  EXPECT_FALSE(rl.Allow("10.0.0.1"));

  clock->Advance(6min);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.Allow("10.0.0.1"));
}

TEST(RateLimiter, RefusedAttemptsDoNotExtendTheBlock) {
  auto clock = std::make_shared<util::FakeClock>(util::TimePoint{} + 1000h);
  RateLimiter rl(2, 1min, clock);
  EXPECT_TRUE(rl.Allow("k"));
  EXPECT_TRUE(rl.Allow("k"));
  for (int i = 0; i < 5; ++i) {
    clock->Advance(10s);
    EXPECT_FALSE(rl.Allow("k"));
  }
  clock->Advance(11s);  // 61 s after the accepted ones
  EXPECT_TRUE(rl.Allow("k"));
}

TEST(RateLimiter, ForgetsIdleKeys) {
  auto clock = std::make_shared<util::FakeClock>(util::TimePoint{} + 1000h);
  RateLimiter rl(10, 5min, clock);
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(rl.Allow("192.0.2." + std::to_string(i)));
  EXPECT_EQ(rl.Keys(), 1000u);
  clock->Advance(5min + 1s);
  EXPECT_TRUE(rl.Allow("198.51.100.1"));
  EXPECT_EQ(rl.Keys(), 1u) << "keys with nothing left in the window are dropped";
}

}  // namespace
}  // namespace korvel::auth
