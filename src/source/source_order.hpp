#pragma once
// The user's source preferences: the order results are shown in, and the
// sources they never want asked.
#include <memory>
#include <string>
#include <vector>

#include "source/aggregator.hpp"

namespace korvel::source {

// The local library first, then the providers named in order (a name given
// twice keeps its later place), then the rest in their previous relative order.
std::vector<AggregatedResult> ApplyOrder(std::vector<AggregatedResult> results, const std::vector<std::string>& order);

// After ApplyOrder with the same order: the unranked tail sorted by provider
// name, byte-wise (upper case before lower case).
std::vector<AggregatedResult> SortUnrankedByName(std::vector<AggregatedResult> results,
                                                 const std::vector<std::string>& order);

// The providers not listed in hidden, in the same order; the local library
// can never be hidden.
std::vector<std::shared_ptr<Provider>> FilterHidden(std::vector<std::shared_ptr<Provider>> providers,
                                                    const std::vector<std::string>& hidden);

}  // namespace korvel::source
