#pragma once
// The order of a source's chapters by number: numbered chapters by ascending
// number (ties keep the source's order), then the unnumbered ones in the
// source's order. A well-defined order, unlike "a chapter without a number is
// already in place", which no sort can honour.
#include <algorithm>
#include <vector>

#include "source/provider.hpp"

namespace korvel::source {

inline void SortByChapterNumber(std::vector<RemoteChapter>& chapters) {
  std::stable_sort(chapters.begin(), chapters.end(), [](const RemoteChapter& a, const RemoteChapter& b) {
    if (a.chapter_number && b.chapter_number) return *a.chapter_number < *b.chapter_number;
    return a.chapter_number.has_value() && !b.chapter_number.has_value();
  });
}

}  // namespace korvel::source
