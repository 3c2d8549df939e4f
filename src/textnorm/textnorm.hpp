#pragma once
// One comparable form for titles, and a forgiving score of a search text
// against a title. Pure functions, safe from any thread.
#include <string>
#include <string_view>

namespace korvel::textnorm {

// Accents stripped (NFD, marks of category Mn removed, NFC), simple lower
// case, runs of white space collapsed to one space and trimmed.
std::string Normalize(std::string_view text);

// Score 0..100 of query against target; both must already be normalised.
double MatchScore(std::string_view query, std::string_view target);

// Unicode simple lower-case mapping; invalid UTF-8 bytes become U+FFFD.
std::string Lower(std::string_view text);

// Unicode white space removed from both ends; the inside kept as is.
std::string TrimSpace(std::string_view text);

// Canonical composition (NFC); the input unchanged when it is not valid UTF-8.
std::string NFC(std::string_view text);

// Optimal string alignment distance over code points (adjacent swap costs 1).
int Levenshtein(std::string_view a, std::string_view b);

}  // namespace korvel::textnorm
