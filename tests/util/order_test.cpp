#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "util/order.hpp"

namespace korvel::util {
namespace {

// Every shape a permutation takes: none, identity, one long cycle, several
// cycles with fixed points; each item arrives whole where the order says.
TEST(ApplyOrder, MovesEachItemWhereTheOrderSays) {
  const std::vector<std::vector<size_t>> orders = {
      {}, {0}, {0, 1, 2}, {1, 2, 3, 0}, {1, 3, 2, 0, 4, 6, 7, 5, 8}, {4, 3, 2, 1, 0},
  };
  for (const auto& order : orders) {
    std::vector<std::string> items;
    for (size_t i = 0; i < order.size(); ++i) items.push_back("item " + std::to_string(i) + std::string(40, 'x'));
    const auto before = items;
    ApplyOrder(items, order);
    ASSERT_EQ(items.size(), order.size());
    for (size_t i = 0; i < order.size(); ++i) EXPECT_EQ(items[i], before[order[i]]) << "position " << i;
  }
}

TEST(ApplyOrder, SortedPositionsGiveTheSortedList) {
  std::vector<std::string> items = {"d", "a", "c", "b", "e", "h", "f", "g", "i"};
  auto order = Positions(items.size());
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return items[a] < items[b]; });
  ApplyOrder(items, order);
  EXPECT_EQ(items, (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
}

}  // namespace
}  // namespace korvel::util
