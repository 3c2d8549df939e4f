/*
 * Decodes a request body once and lets handlers pull typed fields out of it. Parse keeps the
 * object, and the getters look their key up through find and write to out only when the value
 * fits. An absent or null key counts as success and leaves out untouched, so callers set their
 * defaults first and can chain getters with ||.
 */
#include "api/handlers/json_body.hpp"

#include <boost/json/parse.hpp>
#include <cmath>
#include <limits>

namespace korvel::handlers {

namespace json = boost::json;

std::optional<JSONBody> JSONBody::Parse(std::string_view body) {
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  if (ec) return std::nullopt;
  JSONBody b;
  if (v.is_null()) return b;
  if (!v.is_object()) return std::nullopt;
  b.obj_ = std::move(v.get_object());
  return b;
}

const json::value* JSONBody::find(std::string_view key) const {
  auto it = obj_.find(key);
  if (it == obj_.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

bool JSONBody::Int(std::string_view key, int64_t& out) const {
  const json::value* v = find(key);
  if (!v) return true;
  if (v->is_int64()) {
    out = v->get_int64();
    return true;
  }
  // Guards the cast: 9223372036854775808, one above the int64 maximum, is refused here instead of
  // wrapping to a negative number.
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v->get_uint64());
    return true;
  }
  // Doubles end here too, so 1.0 is refused although its value is whole.
  return false;
}

bool JSONBody::Number(std::string_view key, double& out) const {
  const json::value* v = find(key);
  if (!v) return true;
  if (v->is_int64())
    out = static_cast<double>(v->get_int64());
  else if (v->is_uint64())
    out = static_cast<double>(v->get_uint64());
  else if (v->is_double() && std::isfinite(v->get_double()))
    out = v->get_double();
  else
    return false;
  return true;
}

bool JSONBody::Bool(std::string_view key, bool& out) const {
  const json::value* v = find(key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool JSONBody::Bool(std::string_view key, std::optional<bool>& out) const {
  const json::value* v = find(key);
  if (!v) return true;
  if (!v->is_bool()) return false;
  out = v->get_bool();
  return true;
}

bool JSONBody::Int(std::string_view key, std::optional<int64_t>& out) const {
  // Returning early keeps out empty, which lets the caller tell an absent key from an explicit 0.
  if (!find(key)) return true;
  int64_t v = 0;
  if (!Int(key, v)) return false;
  out = v;
  return true;
}

bool JSONBody::Strings(std::string_view key, std::optional<std::vector<std::string>>& out) const {
  const json::value* v = find(key);
  if (!v) return true;
  if (!v->is_array()) return false;
  // Filled aside, so a wrong element halfway leaves out untouched. An empty array still sets out,
  // unlike an absent key.
  std::vector<std::string> list;
  for (const auto& e : v->get_array()) {
    if (!e.is_string()) return false;
    list.emplace_back(e.get_string());
  }
  out = std::move(list);
  return true;
}

bool JSONBody::String(std::string_view key, std::string& out) const {
  const json::value* v = find(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

bool JSONBody::String(std::string_view key, std::optional<std::string>& out) const {
  const json::value* v = find(key);
  if (!v) return true;
  if (!v->is_string()) return false;
  out = std::string(v->get_string());
  return true;
}

// 12.0 becomes the integer 12, while 12.5 stays a double. The 9e15 bound lies below 2^53, where
// doubles still hold each whole number exactly, so the cast loses nothing.
json::value JSONNumber(double d) {
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
  return d;
}

}  // namespace korvel::handlers
