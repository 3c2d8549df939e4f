#pragma once
// Masking of everything in a diagnostic report that could identify the owner
// or grant access: pairing tokens and codes, session cookies, bearer tokens,
// tailnet host names, user names in home folders, e-mail addresses.
#include <string>
#include <string_view>
#include <vector>

namespace korvel::diagnostic {

struct Redaction {
  std::string pattern;      // RE2 syntax
  std::string replacement;  // "\\1" is the first group
};

// Tailscale's tailnet DNS suffix.
inline constexpr std::string_view kTailnetSuffix = "ts.net";

// The rows, applied in this order, each to the result of the previous one.
std::vector<Redaction> Redactions(std::string_view tailnetSuffix = kTailnetSuffix);

std::string Redact(std::string_view text, std::string_view tailnetSuffix = kTailnetSuffix);

}  // namespace korvel::diagnostic
