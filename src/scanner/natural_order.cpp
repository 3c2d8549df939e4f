#include "scanner/natural_order.hpp"

#include <utf8proc.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <numeric>

namespace korvel::scanner {
namespace {

// Length of the character at s[i] and whether it is a decimal digit.
// Up to U+00FF only "0".."9" count; above, any code point of category Nd.
size_t charAt(std::string_view s, size_t i, bool& digit) {
  auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    digit = c >= '0' && c <= '9';
    return 1;
  }
  utf8proc_int32_t cp;
  auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data() + i),
                            static_cast<utf8proc_ssize_t>(s.size() - i), &cp);
  if (n <= 0) {
    digit = false;
    return 1;
  }
  digit = cp > 0xFF && utf8proc_category(cp) == UTF8PROC_CATEGORY_ND;
  return static_cast<size_t>(n);
}

std::vector<std::string_view> splitChunks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  bool cur = false;
  for (size_t i = 0; i < s.size();) {
    bool digit;
    size_t n = charAt(s, i, digit);
    if (i == 0)
      cur = digit;
    else if (digit != cur) {
      out.push_back(s.substr(start, i - start));
      start = i;
      cur = digit;
    }
    i += n;
  }
  if (start < s.size()) out.push_back(s.substr(start));
  return out;
}

bool parseInt64(std::string_view s, int64_t& v) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

int bytes(std::string_view a, std::string_view b) { return a < b ? -1 : (b < a ? 1 : 0); }

bool isAsciiDigit(char c) { return c >= '0' && c <= '9'; }

// A total preorder on chunks that agrees with Less's chunk rule wherever that
// rule is consistent. Chunks starting with an ASCII digit compare by their
// leading ASCII number of any size, then by the rest byte-wise; every other
// chunk byte-wise. Against each other the first byte decides, as in Less.
int chunkOrder(std::string_view a, std::string_view b) {
  bool na = !a.empty() && isAsciiDigit(a[0]);
  bool nb = !b.empty() && isAsciiDigit(b[0]);
  if (!na || !nb) return bytes(a, b);
  auto digitsEnd = [](std::string_view s) {
    size_t i = 0;
    while (i < s.size() && isAsciiDigit(s[i])) ++i;
    return i;
  };
  size_t ea = digitsEnd(a), eb = digitsEnd(b);
  std::string_view da = a.substr(0, ea), db = b.substr(0, eb);
  auto stripZeros = [](std::string_view d) {
    size_t i = 0;
    while (i + 1 < d.size() && d[i] == '0') ++i;
    return d.substr(i);
  };
  da = stripZeros(da);
  db = stripZeros(db);
  if (da.size() != db.size()) return da.size() < db.size() ? -1 : 1;
  if (int c = bytes(da, db)) return c;
  return bytes(a.substr(ea), b.substr(eb));
}

// Strict total order: chunk-wise chunkOrder, fewer chunks first, then bytes.
bool sortLess(std::string_view x, const std::vector<std::string_view>& xc, std::string_view y,
              const std::vector<std::string_view>& yc) {
  size_t n = std::min(xc.size(), yc.size());
  for (size_t i = 0; i < n; ++i)
    if (int c = chunkOrder(xc[i], yc[i])) return c < 0;
  if (xc.size() != yc.size()) return xc.size() < yc.size();
  return x < y;
}

}  // namespace

bool Less(std::string_view a, std::string_view b) {
  auto ca = splitChunks(a), cb = splitChunks(b);
  size_t n = std::min(ca.size(), cb.size());
  for (size_t i = 0; i < n; ++i) {
    if (ca[i] == cb[i]) continue;
    int64_t x, y;
    if (parseInt64(ca[i], x) && parseInt64(cb[i], y)) return x < y;
    return ca[i] < cb[i];
  }
  return ca.size() < cb.size();
}

void SortStrings(std::vector<std::string>& names) {
  // Chunks are views into names, which stay in place while indexes are sorted.
  std::vector<std::vector<std::string_view>> chunks;
  chunks.reserve(names.size());
  for (const auto& n : names) chunks.push_back(splitChunks(n));
  std::vector<size_t> order(names.size());
  std::iota(order.begin(), order.end(), size_t{0});
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return sortLess(names[a], chunks[a], names[b], chunks[b]); });
  std::vector<std::string> sorted;
  sorted.reserve(names.size());
  for (size_t i : order) sorted.push_back(std::move(names[i]));
  names = std::move(sorted);
}

}  // namespace korvel::scanner
