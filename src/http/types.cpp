#include "http/types.hpp"

#include <strings.h>

namespace korvel::http {

namespace {
bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::string_view Headers::Get(std::string_view name) const {
  for (auto& [k, v] : h_)
    if (IEq(k, name)) return v;
  return {};
}
bool Headers::Has(std::string_view name) const {
  for (auto& [k, v] : h_)
    if (IEq(k, name)) return true;
  return false;
}
void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  h_.emplace_back(name, value);
}
void Headers::Add(std::string_view name, std::string_view value) { h_.emplace_back(name, value); }
void Headers::Del(std::string_view name) {
  std::erase_if(h_, [&](auto& p) { return IEq(p.first, name); });
}

std::string Request::Param(std::string_view name) const {
  for (auto& [k, v] : params)
    if (k == name) return v;
  return {};
}

Response Response::Text(int status, std::string_view text, std::string_view content_type) {
  Response r(status);
  r.headers.Set("Content-Type", content_type);
  r.body = text;
  return r;
}

}  // namespace korvel::http
