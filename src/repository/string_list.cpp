/*
 * Converts lists of strings to JSON array text and back; decoding is all or nothing, so one
 * element of another type fails the whole list.
 */
#include "repository/string_list.hpp"

#include <boost/json.hpp>

namespace korvel::repository {

std::string EncodeStringList(const std::vector<std::string>& values) {
  boost::json::array a;
  a.reserve(values.size());
  for (const auto& v : values) a.emplace_back(boost::json::string_view(v));
  return boost::json::serialize(a);
}

Result<std::vector<std::string>> DecodeStringList(std::string_view text) {
  // With an error code, parse reports bad input instead of throwing. Empty text is an error too,
  // not an empty list.
  boost::system::error_code ec;
  auto v = boost::json::parse(boost::json::string_view(text.data(), text.size()), ec);
  if (ec) return Error{ErrorKind::Invalid, ec.message()};
  if (!v.is_array()) return Error{ErrorKind::Invalid, "not a JSON array"};
  std::vector<std::string> out;
  for (const auto& e : v.as_array()) {
    if (!e.is_string()) return Error{ErrorKind::Invalid, "array element is not a string"};
    // Passing the size keeps a text whole even if it contains a NUL character.
    out.emplace_back(e.as_string().c_str(), e.as_string().size());
  }
  return out;
}

}  // namespace korvel::repository
