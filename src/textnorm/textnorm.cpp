/*
 * Brings titles into one comparable form and scores a search text against them. Normalize strips
 * accents, lowers case and joins the words with single spaces; MatchScore expects both its texts
 * in that form, compares them whole first, then word by word, where Levenshtein forgives typos.
 * Text is read through utf8proc: the decoding loops take a malformed byte as U+FFFD, while the
 * steps built on utf8proc_map give the whole input back unchanged. No state is kept between calls.
 */
#include "textnorm/textnorm.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

namespace korvel::textnorm {
namespace {

constexpr utf8proc_int32_t kReplacement = 0xFFFD;

// Decodes to code points; each invalid byte becomes U+FFFD.
std::vector<utf8proc_int32_t> decode(std::string_view s) {
  std::vector<utf8proc_int32_t> out;
  // A code point takes at least one byte, so the byte count is an upper bound and the vector never
  // grows.
  out.reserve(s.size());
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  utf8proc_ssize_t i = 0;
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0 || cp < 0) {
      out.push_back(kReplacement);
      // Moving on by a single byte finds the next readable character again: "a", 0xFF, "b" decodes
      // to a, U+FFFD, b.
      i += 1;
    } else {
      out.push_back(cp);
      i += len;
    }
  }
  return out;
}

void encode(utf8proc_int32_t cp, std::string& out) {
  // Four bytes hold the longest UTF-8 sequence.
  utf8proc_uint8_t buf[4];
  auto len = utf8proc_encode_char(cp, buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(len));
}

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};

// Runs one utf8proc_map transformation; nullopt-like empty flag on failure.
bool mapWith(std::string_view in, int options, std::string& out) {
  utf8proc_uint8_t* dst = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(in.data()), static_cast<utf8proc_ssize_t>(in.size()),
                        &dst, static_cast<utf8proc_option_t>(options));
  // utf8proc_map allocates dst with malloc, so it must go back through free; hold does that on
  // both returns, and a null dst is harmless.
  std::unique_ptr<utf8proc_uint8_t, FreeDeleter> hold(dst);
  if (n < 0) return false;
  out.assign(reinterpret_cast<const char*>(dst), static_cast<size_t>(n));
  return true;
}

// NFD, drop non-spacing marks, NFC. The input unchanged when it is not valid UTF-8.
std::string stripAccents(std::string_view in) {
  std::string nfd;
  if (!mapWith(in, UTF8PROC_STABLE | UTF8PROC_DECOMPOSE, nfd)) return std::string(in);
  std::string kept;
  kept.reserve(nfd.size());
  for (auto cp : decode(nfd)) {
    // Decomposed, "é" is e followed by U+0301, a mark of category Mn, so only the e is kept. A
    // letter without a decomposition, such as "ø", passes through.
    if (utf8proc_category(cp) == UTF8PROC_CATEGORY_MN) continue;
    encode(cp, kept);
  }
  std::string out;
  if (!mapWith(kept, UTF8PROC_STABLE | UTF8PROC_COMPOSE, out)) return std::string(in);
  return out;
}

bool isSpace(utf8proc_int32_t cp) {
  switch (cp) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
      return true;
    default:
      break;
  }
  // The white space below U+0100 is all listed above; the category lookup is left for the rest,
  // such as U+3000.
  if (cp < 0x100) return false;
  auto c = utf8proc_category(cp);
  return c == UTF8PROC_CATEGORY_ZS || c == UTF8PROC_CATEGORY_ZL || c == UTF8PROC_CATEGORY_ZP;
}

// White-space separated words of an already valid text (views into s).
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(s.size());
  // start is the byte offset of the word being read, or -1 between words, so a run of spaces adds
  // no empty word.
  utf8proc_ssize_t i = 0, start = -1;
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      cp = kReplacement;
      len = 1;
    }
    if (isSpace(cp)) {
      if (start >= 0) out.push_back(s.substr(start, i - start));
      start = -1;
    } else if (start < 0) {
      start = i;
    }
    i += len;
  }
  if (start >= 0) out.push_back(s.substr(start));
  return out;
}

size_t codePoints(std::string_view s) { return decode(s).size(); }

// Edits allowed by length in code points, not bytes: 3 gives 0, 6 gives 1, 7 gives 2. Very short
// words get none, since one edit would turn them into too many others.
int maxTypoDistance(std::string_view word) {
  size_t n = codePoints(word);
  if (n <= 3) return 0;
  if (n <= 6) return 1;
  return 2;
}

bool wordMatches(std::string_view word, std::string_view target, const std::vector<std::string_view>& targetWords) {
  // A hit inside a longer word counts too, and spares the costlier distance checks below.
  if (target.find(word) != std::string_view::npos) return true;
  int allowance = maxTypoDistance(word);
  if (allowance <= 0) return false;
  for (auto tw : targetWords)
    if (Levenshtein(word, tw) <= allowance) return true;
  return false;
}

}  // namespace

std::string Lower(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (auto cp : decode(text)) encode(utf8proc_tolower(cp), out);
  return out;
}

std::string TrimSpace(std::string_view text) {
  auto p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  utf8proc_ssize_t n = static_cast<utf8proc_ssize_t>(text.size());
  // first is the start of the first non-space character and end lies just past the last one: " a b
  // " gives 1 and 4, so three bytes, "a b", are copied.
  utf8proc_ssize_t i = 0, first = -1, end = 0;
  while (i < n) {
    utf8proc_int32_t cp;
    utf8proc_ssize_t len = utf8proc_iterate(p + i, n - i, &cp);
    if (len <= 0) {
      cp = kReplacement;
      len = 1;
    }
    if (!isSpace(cp)) {
      if (first < 0) first = i;
      end = i + len;
    }
    i += len;
  }
  if (first < 0) return {};
  return std::string(text.substr(first, end - first));
}

std::string NFC(std::string_view text) {
  std::string out;
  if (!mapWith(text, UTF8PROC_STABLE | UTF8PROC_COMPOSE, out)) return std::string(text);
  return out;
}

std::string Normalize(std::string_view text) {
  // Lower comes second and turns malformed bytes into U+FFFD, so fields gets valid text. lowered
  // must stay alive through the loop, as the words are views into it.
  std::string lowered = Lower(stripAccents(text));
  std::string out;
  out.reserve(lowered.size());
  for (auto w : fields(lowered)) {
    if (!out.empty()) out.push_back(' ');
    out.append(w);
  }
  return out;
}

int Levenshtein(std::string_view as, std::string_view bs) {
  auto a = decode(as);
  auto b = decode(bs);
  const size_t n = a.size(), m = b.size();
  if (n == 0) return static_cast<int>(m);
  if (m == 0) return static_cast<int>(n);
  const size_t w = m + 1;
  // d[i * w + j] is the distance between the first i code points of a and the first j of b. Row 0
  // and column 0 are the cost of building from, or deleting down to, an empty text.
  std::vector<int> d((n + 1) * w);
  for (size_t i = 0; i <= n; ++i) d[i * w] = static_cast<int>(i);
  for (size_t j = 0; j <= m; ++j) d[j] = static_cast<int>(j);
  for (size_t i = 1; i <= n; ++i) {
    for (size_t j = 1; j <= m; ++j) {
      int cost = a[i - 1] == b[j - 1] ? 0 : 1;
      int v = std::min({d[(i - 1) * w + j] + 1, d[i * w + j - 1] + 1, d[(i - 1) * w + j - 1] + cost});
      // An adjacent swap continues from two rows and two columns back: "ab" against "ba" costs
      // d[0] + 1 = 1 instead of two substitutions. This is why the whole table is kept.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) v = std::min(v, d[(i - 2) * w + j - 2] + 1);
      d[i * w + j] = v;
    }
  }
  return d[n * w + m];
}

double MatchScore(std::string_view query, std::string_view target) {
  // Must come before the prefix test, where an empty query would match any target and score 90.
  if (query.empty()) return 1;
  if (query == target) return 100;
  if (target.substr(0, query.size()) == query) return 90;
  if (target.find(query) != std::string_view::npos) return 80;
  auto qwords = fields(query);
  // A query of white space alone has no words; returning here also keeps the division below from
  // dividing by zero.
  if (qwords.empty()) return 0;
  auto twords = fields(target);
  int matched = 0;
  for (auto w : qwords)
    if (wordMatches(w, target, twords)) ++matched;
  if (matched == 0) return 0;
  // Word matches stay at 70 or less, below every whole-text hit: two words out of three give about
  // 46.7.
  return 70.0 * matched / static_cast<double>(qwords.size());
}

}  // namespace korvel::textnorm
