/*
 * Checks both outcomes of waiting on a task group: an empty list once the tasks have ended, or the
 * names of those still running at the timeout.
 */
#include <gtest/gtest.h>

#include <atomic>

#include "app/task_group.hpp"
#include "util/context.hpp"

namespace korvel::app {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, WaitJoinsTasksThatEndWithTheContext) {
  util::Context ctx = util::Context::Background().WithCancel();
  std::atomic<int> ended{0};
  TaskGroup g;
  for (int i = 0; i < 3; ++i)
    g.Go("loop", [ctx, &ended] {
      // The one-hour sleep means only cancellation can end the loop within the 5s wait.
      while (ctx.Sleep(1h)) {
      }
      ++ended;
    });
  ctx.Cancel();
  EXPECT_TRUE(g.Wait(5s).empty());
  EXPECT_EQ(ended.load(), 3);
}

TEST(TaskGroup, WaitIsBoundedAndNamesStuckTasks) {
  // Shared with the task by value, since the flag must outlive the group's scope.
  auto release = std::make_shared<std::atomic<bool>>(false);
  {
    TaskGroup g;
    g.Go("quick", [] {});
    g.Go("stuck", [release] {
      while (!release->load()) std::this_thread::sleep_for(5ms);
    });
    auto start = std::chrono::steady_clock::now();
    auto left = g.Wait(100ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
    EXPECT_EQ(left, std::vector<std::string>{"stuck"});
  }  // the group goes away while "stuck" still runs: no crash, no hang
  release->store(true);
}

}  // namespace
}  // namespace korvel::app
