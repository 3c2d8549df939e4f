#include "source/adult_filter.hpp"

#include <algorithm>
#include <array>
#include <string_view>

#include "textnorm/textnorm.hpp"

namespace korvel::source {

namespace {

using namespace std::string_view_literals;

constexpr std::array kAdultGenres = {
    "hentai"sv, "adult"sv, "smut"sv, "erotica"sv,      "ecchi"sv,  "mature"sv,   "pornographic"sv,
    "nsfw"sv,   "r18"sv,   "18+"sv,  "seinen adult"sv, "adulte"sv, "érotique"sv, "erotique"sv,
};

// Whole words (or word groups) of the title and synopsis.
constexpr std::array kAdultPhrases = {
    "hentai"sv,      "uncensored"sv, "non censur"sv,    "full color hentai"sv,
    "18+"sv,         "r-18"sv,       "r18"sv,           "nsfw"sv,
    "adults only"sv, "porn"sv,       "lewd"sv,          "netorare"sv,
    "ntr"sv,         "futanari"sv,   "bestiality"sv,    "rape"sv,
    "incest"sv,      "inceste"sv,    "milf"sv,          "harem ecchi"sv,
    "ecchi"sv,       "smut"sv,       "doujin hentai"sv,
};

// Beginnings of words: whatever follows them still counts.
constexpr std::array kAdultStems = {
    "sexuel"sv, "sexual"sv, "erotic"sv, "érotiq"sv, "erotiq"sv, "nudit"sv, "nudity"sv, "pornograph"sv, "hentai"sv,
};

// Bytes of an accented letter count as part of a word, so "non censuré" does
// not hold the phrase "non censur".
bool isWordByte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c >= 0x80;
}

// Whether needle occurs in hay with no word byte right before it and, when
// wholeWord, none right after it either.
bool containsAtWordStart(std::string_view hay, std::string_view needle, bool wholeWord) {
  for (size_t pos = hay.find(needle); pos != std::string_view::npos; pos = hay.find(needle, pos + 1)) {
    bool startsWord = pos == 0 || !isWordByte(static_cast<unsigned char>(hay[pos - 1]));
    size_t end = pos + needle.size();
    bool endsWord = end == hay.size() || !isWordByte(static_cast<unsigned char>(hay[end]));
    if (startsWord && (endsWord || !wholeWord)) return true;
  }
  return false;
}

template <size_t N>
bool anyOf(const std::array<std::string_view, N>& list, std::string_view hay, bool wholeWord) {
  return std::any_of(list.begin(), list.end(),
                     [&](std::string_view needle) { return containsAtWordStart(hay, needle, wholeWord); });
}

}  // namespace

bool IsAdultWork(const RemoteManga& m) {
  for (const auto& g : m.genres) {
    auto genre = textnorm::Lower(textnorm::TrimSpace(g));
    if (std::find(kAdultGenres.begin(), kAdultGenres.end(), genre) != kAdultGenres.end()) return true;
  }
  const std::string hay = textnorm::Lower(m.title + " \n " + m.description);
  return anyOf(kAdultPhrases, hay, true) || anyOf(kAdultStems, hay, false);
}

std::vector<AggregatedResult> FilterAdultWorks(std::vector<AggregatedResult> results) {
  for (auto& r : results) {
    if (r.err || r.mangas.empty()) continue;
    std::erase_if(r.mangas, IsAdultWork);
  }
  return results;
}

}  // namespace korvel::source
