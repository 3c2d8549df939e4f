/*
 * Arranges aggregated results by the user's preferences and drops providers the user has hidden.
 * ApplyOrder and SortUnrankedByName derive the same ranks from the order list, and the second
 * relies on the first having run. The functions work on their own copies and return them.
 */
#include "source/source_order.hpp"

#include <algorithm>
#include <map>

namespace korvel::source {

namespace {

constexpr std::string_view kLocalID = "local";
// Sorts after any listed place as long as the list has at most 1048576 names.
constexpr int kUnranked = 1 << 20;

std::map<std::string, int, std::less<>> ranks(const std::vector<std::string>& order) {
  std::map<std::string, int, std::less<>> r;
  for (size_t i = 0; i < order.size(); ++i) r[order[i]] = static_cast<int>(i);  // a repeat keeps its later place
  return r;
}

}  // namespace

std::vector<AggregatedResult> ApplyOrder(std::vector<AggregatedResult> results, const std::vector<std::string>& order) {
  const auto rank = ranks(order);
  auto key = [&](const AggregatedResult& r) {
    if (r.provider_id == kLocalID) return -1;
    auto it = rank.find(r.provider_id);
    return it == rank.end() ? kUnranked : it->second;
  };
  // With order {"b", "a"}, results a, x, local, b get the keys 1, 1048576, -1, 0 and come out as
  // local, b, a, x. Stability keeps equal keys in their previous order.
  std::stable_sort(results.begin(), results.end(),
                   [&](const AggregatedResult& a, const AggregatedResult& b) { return key(a) < key(b); });
  return results;
}

std::vector<AggregatedResult> SortUnrankedByName(std::vector<AggregatedResult> results,
                                                 const std::vector<std::string>& order) {
  const auto rank = ranks(order);
  auto tail = std::find_if(results.begin(), results.end(), [&](const AggregatedResult& r) {
    return r.provider_id != kLocalID && !rank.contains(r.provider_id);
  });
  // Everything from the first unranked result to the end is sorted by name, so a ranked or local
  // result further back would lose its place if ApplyOrder had not run first.
  std::stable_sort(tail, results.end(), [](const AggregatedResult& a, const AggregatedResult& b) {
    return a.provider_name < b.provider_name;  // char_traits compares bytes as unsigned
  });
  return results;
}

std::vector<std::shared_ptr<Provider>> FilterHidden(std::vector<std::shared_ptr<Provider>> providers,
                                                    const std::vector<std::string>& hidden) {
  if (hidden.empty()) return providers;
  std::erase_if(providers, [&](const std::shared_ptr<Provider>& p) {
    auto id = p->ID();
    return id != kLocalID && std::find(hidden.begin(), hidden.end(), id) != hidden.end();
  });
  return providers;
}

}  // namespace korvel::source
