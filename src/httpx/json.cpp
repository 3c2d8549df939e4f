#include "httpx/json.hpp"

#include <boost/json/object.hpp>
#include <boost/json/string.hpp>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <optional>

#include <fmt/format.h>

namespace korvel::httpx {

namespace {

// Bytes of the well-formed UTF-8 sequence starting at s[i], or, when there is
// none, of its longest start that could still have become one (at least 1):
// that prefix is what one U+FFFD stands for.
struct Sequence {
  size_t length;
  bool valid;
};

Sequence sequenceAt(std::string_view s, size_t i) {
  const auto b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) return {1, true};
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 1;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 2;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;  // no surrogates
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 3;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    return {1, false};
  }
  size_t n = 1;
  for (; n <= need; ++n) {
    if (i + n >= s.size()) return {n, false};
    const auto c = static_cast<unsigned char>(s[i + n]);
    const unsigned char from = n == 1 ? lo : 0x80, to = n == 1 ? hi : 0xBF;
    if (c < from || c > to) return {n, false};
  }
  return {n, true};
}

// text with every ill-formed sequence replaced by U+FFFD; nullopt when it is
// already well-formed (the common case costs no copy). Names on disk may be
// any bytes, but an answer must stay JSON any client can parse.
std::optional<std::string> wellFormed(std::string_view text) {
  size_t i = 0;
  // ASCII eight bytes at a time: most names and every key are ASCII.
  for (uint64_t w; i + 8 <= text.size(); i += 8) {
    std::memcpy(&w, text.data() + i, 8);
    if (w & 0x8080808080808080ull) break;
  }
  while (i < text.size()) {
    auto seq = sequenceAt(text, i);
    if (!seq.valid) break;
    i += seq.length;
  }
  if (i == text.size()) return std::nullopt;
  std::string out(text.substr(0, i));
  while (i < text.size()) {
    auto seq = sequenceAt(text, i);
    if (seq.valid)
      out.append(text.substr(i, seq.length));
    else
      out += "\xEF\xBF\xBD";
    i += seq.length;
  }
  return out;
}

// What Boost's serializer writes for each byte of a string (short escapes,
// \u00xx for the other controls), plus <, > and & as \u escapes so an answer
// can never be read as markup; 0 for a byte written as is.
struct EscapeTable {
  char kind[256] = {};
  constexpr EscapeTable() {
    for (int c = 0; c < 0x20; ++c) kind[c] = 'u';
    kind['\b'] = 'b';
    kind['\t'] = 't';
    kind['\n'] = 'n';
    kind['\f'] = 'f';
    kind['\r'] = 'r';
    kind['"'] = '"';
    kind['\\'] = '\\';
    kind['<'] = 'u';
    kind['>'] = 'u';
    kind['&'] = 'u';
  }
};
constexpr EscapeTable kEscape;

void appendQuoted(std::string& out, std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  size_t run = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const char k = kEscape.kind[c];
    if (k == 0) continue;
    out.append(text.data() + run, i - run);
    run = i + 1;
    if (k == 'u') {
      const char u[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
      out.append(u, 6);
    } else {
      const char e[2] = {'\\', k};
      out.append(e, 2);
    }
  }
  out.append(text.data() + run, text.size() - run);
  out += '"';
}

void appendEscaped(std::string& out, std::string_view text) {
  const auto fixed = wellFormed(text);
  appendQuoted(out, fixed ? std::string_view(*fixed) : text);
}

void appendDouble(std::string& out, double d) {
  // Shortest round-trip form ("0.5", "1.52", "1"), not Boost's "5E-1".
  if (!std::isfinite(d))
    out += "null";
  else
    fmt::format_to(std::back_inserter(out), "{}", d);
}

void appendValue(std::string& out, const boost::json::value& v) {
  switch (v.kind()) {
    case boost::json::kind::null:
      out += "null";
      break;
    case boost::json::kind::bool_:
      out += v.get_bool() ? "true" : "false";
      break;
    case boost::json::kind::int64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_int64());
      break;
    case boost::json::kind::uint64:
      fmt::format_to(std::back_inserter(out), "{}", v.get_uint64());
      break;
    case boost::json::kind::double_:
      appendDouble(out, v.get_double());
      break;
    case boost::json::kind::string:
      appendEscaped(out, v.get_string());
      break;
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

void AppendJSONString(std::string& out, std::string_view text) { appendEscaped(out, text); }

void AppendJSONDouble(std::string& out, double d) { appendDouble(out, d); }

std::string EncodeJSON(const boost::json::value& v) {
  std::string out;
  appendValue(out, v);
  out += '\n';
  return out;
}

http::Response WriteJSON(int status, const boost::json::value& body) { return WriteEncodedJSON(status, EncodeJSON(body)); }

http::Response WriteEncodedJSON(int status, std::string body) {
  http::Response r(status);
  r.headers.Set("Content-Type", "application/json");
  r.body = std::move(body);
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
