#pragma once
// Reordering lists of heavy records (a few dozen strings each) after sorting
// their positions: each record moves once, and no second list is allocated.
#include <cstddef>
#include <utility>
#include <vector>

namespace korvel::util {

// Puts items in the given order: order[i] is the index of the item that
// belongs at i (a permutation of 0..n-1). Follows the permutation's cycles.
template <class T>
void ApplyOrder(std::vector<T>& items, const std::vector<size_t>& order) {
  std::vector<bool> placed(items.size());
  for (size_t start = 0; start < items.size(); ++start) {
    if (placed[start]) continue;
    T first = std::move(items[start]);
    size_t at = start;
    for (;;) {
      placed[at] = true;
      const size_t from = order[at];
      if (from == start) {
        items[at] = std::move(first);
        break;
      }
      items[at] = std::move(items[from]);
      at = from;
    }
  }
}

// The positions 0..n-1, to be sorted and then applied.
inline std::vector<size_t> Positions(size_t n) {
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; ++i) order[i] = i;
  return order;
}

}  // namespace korvel::util
