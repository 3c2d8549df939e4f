#include "sse/hub.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace korvel::sse {
namespace {

TEST(Hub, FullQueueDropsForThatSubscriberOnly) {
  Hub hub;
  auto idle = hub.Subscribe();
  auto busy = hub.Subscribe();
  std::vector<std::string> busyGot;
  for (int i = 0; i < 20; ++i) {
    hub.Broadcast("e" + std::to_string(i));
    while (auto e = busy->TryPop()) busyGot.push_back(*e);
  }
  // The reader that read nothing gets the first 16, in order; the rest are lost for it.
  std::vector<std::string> idleGot;
  while (auto e = idle->TryPop()) idleGot.push_back(*e);
  ASSERT_EQ(idleGot.size(), 16u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(idleGot[i], "e" + std::to_string(i));
  EXPECT_EQ(busyGot.size(), 20u);
  // Room again after reading.
  hub.Broadcast("later");
  EXPECT_EQ(idle->TryPop(), "later");
}

TEST(Hub, UnsubscribeClosesOnceAndLaterBroadcastsSkipTheQueue) {
  Hub hub;
  auto q = hub.Subscribe();
  int wakes = 0;
  q->SetWaker([&] { ++wakes; });
  hub.Broadcast("a");
  EXPECT_EQ(wakes, 1);
  EXPECT_EQ(hub.Subscribers(), 1u);
  hub.Unsubscribe(q);
  hub.Unsubscribe(q);  // harmless
  EXPECT_TRUE(q->Closed());
  EXPECT_EQ(hub.Subscribers(), 0u);
  EXPECT_EQ(wakes, 2);  // the close wakes the reader too
  hub.Broadcast("b");
  EXPECT_EQ(q->TryPop(), "a");  // what was queued before stays readable
  EXPECT_EQ(q->TryPop(), std::nullopt);
}

TEST(Hub, PopWaitsForAnEventOrTheContext) {
  Hub hub;
  auto q = hub.Subscribe();
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    hub.Broadcast("download.updated");
  });
  util::Context ctx;
  EXPECT_EQ(q->Pop(ctx), "download.updated");
  t.join();
  auto c = ctx.WithTimeout(std::chrono::milliseconds(30));
  EXPECT_EQ(q->Pop(c), std::nullopt);
}

}  // namespace
}  // namespace korvel::sse
