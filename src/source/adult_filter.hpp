#pragma once
// The adult-content filter the popular listing applies when adult content is
// not wanted: a judgement on genres, then on words of the title and synopsis.
#include <vector>

#include "source/aggregator.hpp"

namespace korvel::source {

// True when a genre, a phrase or a word stem marks the series as adult.
bool IsAdultWork(const RemoteManga& m);

// Every result's series with the adult ones removed, order kept; results with
// an error or without series are left as they are.
std::vector<AggregatedResult> FilterAdultWorks(std::vector<AggregatedResult> results);

}  // namespace korvel::source
