#include "httpx/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <iterator>

#include <fmt/format.h>

namespace korvel::httpx {

namespace {

void appendEscaped(std::string& out, std::string_view text) {
  // Boost's string escaping, then <, > and & as \u escapes so an answer can
  // never be read as markup.
  std::string quoted = boost::json::serialize(boost::json::string_view(text.data(), text.size()));
  for (char c : quoted) {
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
}

void appendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null: out += "null"; break;
    case boost::json::kind::bool_: out += v.get_bool() ? "true" : "false"; break;
    case boost::json::kind::int64: fmt::format_to(std::back_inserter(out), "{}", v.get_int64()); break;
    case boost::json::kind::uint64: fmt::format_to(std::back_inserter(out), "{}", v.get_uint64()); break;
    case boost::json::kind::double_: {
      // Shortest round-trip form ("0.5", "1.52", "1"), not Boost's "5E-1".
      double d = v.get_double();
      if (!std::isfinite(d)) {
        out += "null";
      } else {
        fmt::format_to(std::back_inserter(out), "{}", d);
      }
      break;
    }
    case boost::json::kind::string: appendEscaped(out, v.get_string()); break;
    case boost::json::kind::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v.get_array()) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      break;
    }
    case boost::json::kind::object: {
      out += '{';
      bool first = true;
      for (const auto& kv : v.get_object()) {
        if (!first) out += ',';
        first = false;
        appendEscaped(out, kv.key());
        out += ':';
        appendValue(out, kv.value());
      }
      out += '}';
      break;
    }
  }
}

}  // namespace

std::string EncodeJSON(const boost::json::value& v) {
  std::string out;
  appendValue(out, v);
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
