#include "auth/pair_request.hpp"

#include <boost/json/parse.hpp>
#include <boost/json/value.hpp>

namespace korvel::auth {

namespace {

// A string or null (which reads as empty); any other type is a malformed body.
bool readString(const boost::json::object& o, std::string_view key, std::string& out) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return true;
  if (!it->value().is_string()) return false;
  out = std::string(it->value().get_string());
  return true;
}

}  // namespace

std::optional<PairRequest> ParsePairRequest(std::string_view body) {
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(body, ec);
  if (ec || !v.is_object()) return std::nullopt;
  const auto& o = v.get_object();
  PairRequest req;
  if (!readString(o, "token", req.token) || !readString(o, "device_name", req.device_name)) return std::nullopt;
  if (req.token.empty()) return std::nullopt;
  return req;
}

}  // namespace korvel::auth
