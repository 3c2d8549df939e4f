/*
 * Checks how cancellation and deadlines travel down a tree of contexts, from parent to child and
 * not back, and when callbacks run. The last test follows an error through two helpers that halve
 * a number, one step adding a prefix and the other passing it on bare.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "util/context.hpp"
#include "util/result.hpp"

using namespace korvel;
using namespace std::chrono_literals;

TEST(Context, CancelReachesChildrenAndCallbacks) {
  util::Context root;
  auto child = root.WithCancel();
  auto grandchild = child.WithCancel();
  std::atomic<int> fired = 0;
  grandchild.OnCancel([&] { fired++; });
  EXPECT_FALSE(grandchild.Done());
  root.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_EQ(fired.load(), 1);
  EXPECT_TRUE(grandchild.Err().error().Is(ErrorKind::Cancelled));
  // A child made after cancellation starts cancelled; a late callback runs at once.
  EXPECT_TRUE(root.WithCancel().Done());
  grandchild.OnCancel([&] { fired++; });
  EXPECT_EQ(fired.load(), 2);
}

TEST(Context, ChildCancelLeavesParentAlive) {
  util::Context root;
  auto child = root.WithCancel();
  child.Cancel();
  EXPECT_FALSE(root.Done());
}

TEST(Context, DeadlineWakesSleepers) {
  util::Context root;
  auto t = root.WithTimeout(50ms);
  auto start = std::chrono::steady_clock::now();
  // False means the sleep was cut short. The 5s bound sits far from both the 50ms deadline and the
  // 10s sleep, so a slow machine still passes.
  EXPECT_FALSE(t.Sleep(10s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(t.Err().error().message, "context deadline exceeded");
  EXPECT_FALSE(root.Done());
}

TEST(Context, RemovedCallbackDoesNotRun) {
  util::Context c;
  bool ran = false;
  {
    // The inner block destroys the hook before Cancel runs; without it the callback would still be
    // registered.
    util::CancelHook h(c, [&] { ran = true; });
  }
  c.Cancel();
  EXPECT_FALSE(ran);
}

namespace {
Result<int> Half(int x) {
  if (x % 2) return MakeError(ErrorKind::Invalid, "{} is odd", x);
  return x / 2;
}
Result<int> Quarter(int x) {
  int h = TRY_WRAP(Half(x), "quarter {}", x);
  return TRY(Half(h));
}
}  // namespace

TEST(Result, WrapKeepsKindAndChain) {
  EXPECT_EQ(*Quarter(8), 2);
  // 6 halves to 3, and the second Half fails outside TRY_WRAP, hence no "quarter" prefix; 5 fails
  // in the first, wrapped one.
  auto r = Quarter(6);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "3 is odd");
  r = Quarter(5);
  EXPECT_EQ(r.error().message, "quarter 5: 5 is odd");
  EXPECT_TRUE(r.error().Is(ErrorKind::Invalid));
}
