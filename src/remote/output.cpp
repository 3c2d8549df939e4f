/*
 * String helpers over text a child process has already printed: two of them trim it, the third
 * picks an address out of it. TrimWhite returns a view into its argument, so that text must
 * outlive the result; the other two return copies.
 */
#include "remote/output.hpp"

#include "util/text.hpp"

namespace korvel::remote {

std::string_view TrimWhite(std::string_view text) {
  constexpr std::string_view kWhite = " \t\r\n\v\f";
  const size_t first = text.find_first_not_of(kWhite);
  if (first == std::string_view::npos) return {};
  // Some non-white character exists here, so the backward search cannot fail: "  ab\n" has first 2
  // and last 3, giving two characters.
  return text.substr(first, text.find_last_not_of(kWhite) - first + 1);
}

std::string FirstLine(std::string_view text) {
  auto nl = text.find('\n');
  // Without a line break nl is npos, which makes substr take the whole text.
  return std::string(util::TrimSpace(text.substr(0, nl)));
}

std::string FindTunnelURL(std::string_view text, std::string_view domain) {
  constexpr std::string_view kScheme = "https://";
  // A rejected candidate moves the search on by one character, so a later address is still found.
  for (size_t at = text.find(kScheme); at != std::string_view::npos; at = text.find(kScheme, at + 1)) {
    size_t i = at + kScheme.size(), start = i;
    while (i < text.size() && ((text[i] >= 'a' && text[i] <= 'z') || (text[i] >= '0' && text[i] <= '9') || text[i] == '-'))
      ++i;
    if (i == start || i >= text.size() || text[i] != '.') continue;
    if (text.substr(i + 1, domain.size()) != domain) continue;
    // "x.trycloudflare.com.evil.example" is not the tunnel's domain.
    size_t end = i + 1 + domain.size();
    if (end < text.size()) {
      auto nameChar = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      };
      // A full stop ending a sentence is fine; one starting another label is not.
      if (nameChar(text[end]) || (text[end] == '.' && end + 1 < text.size() && nameChar(text[end + 1]))) continue;
    }
    return std::string(text.substr(at, end - at));
  }
  return "";
}

}  // namespace korvel::remote
