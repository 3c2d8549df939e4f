#pragma once
// Small helpers over network addresses as the HTTP layer hands them over
// ("127.0.0.1:5123", "[::1]:5123") and over Host header values.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::auth {

// The host of "host:port" or "[v6]:port"; an address without a port is returned whole.
std::string HostPart(std::string_view addr);

// Whether text is an IPv4 or IPv6 address (no brackets, no port).
bool IsIP(std::string_view text);
// 127.0.0.0/8 or ::1 (also as an IPv4-mapped IPv6 address).
bool IsLoopbackIP(std::string_view text);
// 0.0.0.0 or ::.
bool IsUnspecifiedIP(std::string_view text);

// A Host header naming this machine's loopback: 127.0.0.1, localhost or [::1],
// with or without a port. A page on another site whose DNS name was rebound to
// 127.0.0.1 still sends its own name here, so this tells the two apart.
bool IsLoopbackHostHeader(std::string_view host);

}  // namespace korvel::auth
