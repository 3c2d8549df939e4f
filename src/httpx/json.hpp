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
// Same for a body already written (by JSONWriter), line feed included.
http::Response WriteEncodedJSON(int status, std::string body);

// The pieces EncodeJSON writes values with, for answers written as they go
// (JSONWriter) that must read exactly as EncodeJSON would have written them.
void AppendJSONString(std::string& out, std::string_view text);  // quoted, escaped, ill-formed UTF-8 replaced
void AppendJSONDouble(std::string& out, double d);               // shortest round-trip form, null when not finite

// {"error":{"code":code,"message":message}}
http::Response WriteError(int status, std::string_view code, std::string_view message);

}  // namespace korvel::httpx
