#pragma once
// The one way handlers answer JSON, and the error envelope.
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "http/types.hpp"

namespace korvel::httpx {

// Serialises v with <, > and & written as \u003c, \u003e, \u0026, plus one line feed.
// Texts that are not well-formed UTF-8 (a folder name may be any bytes) get
// U+FFFD for each ill-formed sequence, so the answer always parses.
std::string EncodeJSON(const boost::json::value& v);

// Content-Type application/json, the status, the body and a line feed.
http::Response WriteJSON(int status, const boost::json::value& body);

// {"error":{"code":code,"message":message}}
http::Response WriteError(int status, std::string_view code, std::string_view message);

}  // namespace korvel::httpx
