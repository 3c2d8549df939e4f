#pragma once
// Reading what the outside programs print.
#include <string>
#include <string_view>

namespace korvel::remote {

// Without leading and trailing white space of any kind (line breaks too).
std::string_view TrimWhite(std::string_view text);

// The first line of text, trimmed.
std::string FirstLine(std::string_view text);

// The first quick-tunnel address in text: "https://", lower-case letters,
// digits or hyphens, ".", then domain; empty when there is none.
std::string FindTunnelURL(std::string_view text, std::string_view domain);

}  // namespace korvel::remote
