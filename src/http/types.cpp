/*
 * Implements the lookups handlers make on a request and the small builders for answers. Query
 * values are decoded on demand from the raw query string by one shared parser, and cookies are
 * picked out of the headers the same way, with nothing cached. Header lookups are linear scans
 * that ignore case over an ordered list, which cookie lookup and text answers both rely on. The
 * error envelope is assembled from a status table whose empty entry means the status has none.
 */
#include "http/types.hpp"

#include <unistd.h>

#include "util/text.hpp"

namespace korvel::http {

namespace {

// Query-component decoding: "+" is a space; a bad escape makes the pair unusable.
std::optional<std::string> unescapeQuery(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      // Two hex digits must follow: "%2B" gives 2 * 16 + 11 = 43, a literal '+', while a final
      // "%4" fails here. The decoded byte is not scanned again, so that '+' does not become a
      // space.
      if (i + 2 >= s.size()) return std::nullopt;
      int h = util::HexValue(s[i + 1]), l = util::HexValue(s[i + 2]);
      if (h < 0 || l < 0) return std::nullopt;
      out += static_cast<char>(h * 16 + l);
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Every value of key in a raw query, in order. Pairs holding ';' or a bad
// escape are skipped, as browsers' form encoding never produces them.
std::vector<std::string> queryValues(std::string_view q, std::string_view key, bool firstOnly) {
  std::vector<std::string> out;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view{} : q.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    // A pair without '=' is a key with an empty value: in "a&b=1", "a" is found and holds "". Keys
    // are decoded before the case-sensitive comparison.
    auto eq = pair.find('=');
    auto k = unescapeQuery(pair.substr(0, eq));
    if (!k || *k != key) continue;
    auto v = unescapeQuery(eq == std::string_view::npos ? std::string_view{} : pair.substr(eq + 1));
    if (!v) continue;
    out.push_back(std::move(*v));
    if (firstOnly) break;
  }
  return out;
}
}  // namespace

FileHandle::~FileHandle() {
  if (fd_ >= 0) ::close(fd_);
}

// The view points into the stored string, so it holds only until the list changes.
std::string_view Headers::Get(std::string_view name) const {
  for (auto& [k, v] : h_)
    if (util::EqualFold(k, name)) return v;
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (auto& [k, v] : h_)
    if (util::EqualFold(k, name)) return true;
  return false;
}
void Headers::Set(std::string_view name, std::string_view value) {
  // Deleting first drops duplicates in any letter case; the new entry then goes to the end, not to
  // the old position.
  Del(name);
  h_.emplace_back(name, value);
}
void Headers::Add(std::string_view name, std::string_view value) { h_.emplace_back(name, value); }
void Headers::Del(std::string_view name) {
  std::erase_if(h_, [&](auto& p) { return util::EqualFold(p.first, name); });
}

// Names match exactly; a missing parameter and an empty one both give an empty string.
std::string Request::Param(std::string_view name) const {
  for (auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

std::optional<std::string> Request::Query(std::string_view name) const {
  auto v = queryValues(raw_query, name, true);
  if (v.empty()) return std::nullopt;
  return std::move(v.front());
}

std::vector<std::string> Request::QueryAll(std::string_view name) const { return queryValues(raw_query, name, false); }

// Cookie names are case-sensitive, unlike the header name, and the first match across the Cookie
// headers wins. With a=1; sid="xy" the lookup of sid trims the blank after the semicolon, then
// strips the quotes and returns xy. Values are not percent-decoded.
std::optional<std::string> Request::Cookie(std::string_view name) const {
  for (auto& [k, v] : headers.All()) {
    if (!util::EqualFold(k, "Cookie")) continue;
    std::string_view rest = v;
    while (!rest.empty()) {
      auto semi = rest.find(';');
      std::string_view part = rest.substr(0, semi);
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      while (!part.empty() && (part.front() == ' ' || part.front() == '\t')) part.remove_prefix(1);
      while (!part.empty() && (part.back() == ' ' || part.back() == '\t')) part.remove_suffix(1);
      auto eq = part.find('=');
      if (eq == std::string_view::npos || part.substr(0, eq) != name) continue;
      std::string_view val = part.substr(eq + 1);
      if (val.size() >= 2 && val.front() == '"' && val.back() == '"') val = val.substr(1, val.size() - 2);
      return std::string(val);
    }
  }
  return std::nullopt;
}

Response Response::Text(int status, std::string_view text, std::string_view content_type) {
  Response r(status);
  r.headers.Set("Content-Type", content_type);
  r.body = text;
  return r;
}

StatusError HTTPStatusError(int status) {
  switch (status) {
    case 400:
      return {"bad_request", "Requête invalide"};
    case 404:
      return {"not_found", "Ressource introuvable"};
    case 405:
      return {"method_not_allowed", "Méthode non autorisée"};
    case 408:
      return {"request_timeout", "La requête a pris trop de temps"};
    case 413:
      return {"payload_too_large", "Requête trop volumineuse"};
    case 416:
      return {"range_not_satisfiable", "Plage demandée invalide"};
    case 431:
      return {"headers_too_large", "En-têtes de requête trop volumineux"};
    default:
      // The empty code is how HTTPErrorEnvelope recognizes a status without an entry.
      return {};
  }
}

std::string HTTPErrorEnvelope(int status) {
  auto e = HTTPStatusError(status);
  if (e.code.empty()) return {};
  // Codes and messages are fixed texts without quotes, backslashes or markup.
  std::string out = "{\"error\":{\"code\":\"";
  out += e.code;
  out += "\",\"message\":\"";
  out += e.message;
  out += "\"}}\n";
  return out;
}

}  // namespace korvel::http
