/*
 * Reads the "id" path parameter strictly, so handlers get a whole decimal number or a ready
 * answer.
 */
#include "api/handlers/common.hpp"

#include <charconv>
#include <string>

#include "httpx/problems.hpp"

namespace korvel::handlers {

tl::expected<int64_t, http::Response> parseID(const http::Request& r) {
  std::string s = r.Param("id");
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (!s.empty() && *b == '+') ++b;  // strconv.ParseInt accepts a leading sign
  auto [p, ec] = std::from_chars(b, e, v);
  // from_chars stops at the first character that is no digit, so "12x" leaves p before e and is
  // refused.
  if (s.empty() || b == e || ec != std::errc() || p != e)
    return tl::make_unexpected(httpx::Answer(httpx::Problem::InvalidID));
  return v;
}

}  // namespace korvel::handlers
