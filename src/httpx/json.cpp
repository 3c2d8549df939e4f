#include "httpx/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

namespace korvel::httpx {

std::string EncodeJSON(const boost::json::value& v) {
  std::string raw = boost::json::serialize(v);
  // Outside strings JSON never contains these three characters, so a plain
  // substitution over the whole text only touches string contents.
  std::string out;
  out.reserve(raw.size() + 1);
  for (char c : raw) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  out += '\n';
  return out;
}

http::Response WriteJSON(int status, const boost::json::value& body) {
  http::Response r(status);
  r.headers.Set("Content-Type", "application/json");
  r.body = EncodeJSON(body);
  return r;
}

http::Response WriteError(int status, std::string_view code, std::string_view message) {
  boost::json::object err;
  err["code"] = code;
  err["message"] = message;
  boost::json::object env;
  env["error"] = std::move(err);
  return WriteJSON(status, env);
}

}  // namespace korvel::httpx
