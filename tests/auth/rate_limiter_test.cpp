#include <gtest/gtest.h>

#include <algorithm>
#include <string>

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

TEST(RateLimiter, KeyCountStaysBoundedUnderAFloodOfDistinctKeys) {
  auto clock = std::make_shared<util::FakeClock>(util::TimePoint{} + 1000h);
  RateLimiter rl(10, 5min, clock, /*global_per_minute=*/0, /*max_keys=*/100);
  size_t most = 0;
  for (int i = 0; i < 20000; ++i) {
    ASSERT_TRUE(rl.Allow("k" + std::to_string(i))) << i;
    most = std::max(most, rl.Keys());
    clock->Advance(1ms);
  }
  EXPECT_EQ(most, 100u);
  // The newest keys are the ones kept, with their history: the last key is
  // still limited, the first one long forgotten.
  for (int i = 1; i < 10; ++i) EXPECT_TRUE(rl.Allow("k19999"));
  EXPECT_FALSE(rl.Allow("k19999"));
  EXPECT_LE(rl.Keys(), 100u);
}

TEST(RateLimiter, EvictsTheKeyIdleLongest) {
  auto clock = std::make_shared<util::FakeClock>(util::TimePoint{} + 1000h);
  RateLimiter rl(2, 5min, clock, 0, 3);
  for (const char* k : {"a", "b", "c"}) {
    ASSERT_TRUE(rl.Allow(k));
    clock->Advance(1s);
  }
  ASSERT_TRUE(rl.Allow("a"));  // a is now the most recent
  clock->Advance(1s);
  ASSERT_TRUE(rl.Allow("d"));  // b goes
  EXPECT_EQ(rl.Keys(), 3u);
  EXPECT_FALSE(rl.Allow("a")) << "a kept its two attempts";
  EXPECT_TRUE(rl.Allow("c"));
  EXPECT_FALSE(rl.Allow("c"));
}

TEST(RateLimiter, GlobalCeilingHoldsWhateverTheKey) {
  auto clock = std::make_shared<util::FakeClock>(util::TimePoint{} + 1000h);
  RateLimiter rl(10, 5min, clock, /*global_per_minute=*/30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_TRUE(rl.Allow("fresh-" + std::to_string(i))) << i;
    clock->Advance(1s);
  }
  // Every later attempt in the minute is refused, fresh key or not, and a
  // refusal takes no room: nothing is kept for those keys.
  for (int i = 30; i < 200; ++i) EXPECT_FALSE(rl.Allow("fresh-" + std::to_string(i))) << i;
  EXPECT_EQ(rl.Keys(), 30u);
  // The first attempt was at t0: it leaves the minute at exactly t0 + 1 min.
  clock->Advance(30s - 1ms);
  EXPECT_FALSE(rl.Allow("late"));
  clock->Advance(1ms);
  EXPECT_TRUE(rl.Allow("late")) << "one slot freed";
  EXPECT_FALSE(rl.Allow("later"));
  // The per-key limit still applies below the ceiling.
  clock->Advance(2min);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(rl.Allow("one")) << i;
  EXPECT_FALSE(rl.Allow("one"));
}

}  // namespace
}  // namespace korvel::auth
