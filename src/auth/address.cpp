/*
 * Parses textual IPv4 and IPv6 addresses to tell loopback and unspecified ones, and splits or
 * checks host strings that may carry a port. The IP tests share one parser that folds IPv4-mapped
 * IPv6 into plain IPv4, so both spellings get the same answer. That parser takes neither brackets
 * nor a port, so a peer address goes through HostPart first. The Host header check compares names
 * directly and parses no IP.
 */
#include "auth/address.hpp"

#include <arpa/inet.h>
#include <strings.h>

#include <array>
#include <cstring>

namespace korvel::auth {

namespace {

struct IP {
  bool v4 = false;
  std::array<uint8_t, 16> b{};  // v4 in the first 4 bytes
};

std::optional<IP> parseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  IP ip;
  if (inet_pton(AF_INET, s.c_str(), ip.b.data()) == 1) {
    ip.v4 = true;
    return ip;
  }
  if (s.find('%') != std::string::npos) return std::nullopt;  // zones are not addresses we accept
  if (inet_pton(AF_INET6, s.c_str(), ip.b.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(ip.b.data(), kMapped, 12) == 0) {
    std::memmove(ip.b.data(), ip.b.data() + 12, 4);
    std::memset(ip.b.data() + 4, 0, 12);
    ip.v4 = true;
  }
  return ip;
}

}  // namespace

// "[::1]:5123" gives "::1", without the brackets parseIP would reject; an unclosed bracket comes
// back whole.
std::string HostPart(std::string_view addr) {
  if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos) return std::string(addr.substr(1, close - 1));
    return std::string(addr);
  }
  auto colon = addr.find(':');
  // One colon: host:port. None or several (a bare IPv6 address): no port to strip.
  if (colon != std::string_view::npos && addr.find(':', colon + 1) == std::string_view::npos)
    return std::string(addr.substr(0, colon));
  return std::string(addr);
}

bool IsIP(std::string_view text) { return parseIP(text).has_value(); }

bool IsLoopbackIP(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return false;
  if (ip->v4) return ip->b[0] == 127;
  static constexpr uint8_t kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->b.data(), kLoop, 16) == 0;
}

bool IsUnspecifiedIP(std::string_view text) {
  auto ip = parseIP(text);
  if (!ip) return false;
  for (size_t i = 0; i < (ip->v4 ? 4u : 16u); ++i)
    if (ip->b[i] != 0) return false;
  return true;
}

bool IsLoopbackHostHeader(std::string_view host) {
  std::string_view name = host;
  if (!name.empty() && name.front() == '[') {
    auto close = name.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:5123" name keeps its brackets and rest is ":5123"; "[::1]x" is refused because
    // only a port may follow.
    std::string_view rest = name.substr(close + 1);
    name = name.substr(0, close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    for (char c : rest.substr(rest.empty() ? 0 : 1))
      if (c < '0' || c > '9') return false;
  } else if (auto colon = name.find(':'); colon != std::string_view::npos) {
    std::string_view port = name.substr(colon + 1);
    name = name.substr(0, colon);
    for (char c : port)
      if (c < '0' || c > '9') return false;
  }
  return name == "127.0.0.1" || name == "[::1]" || (name.size() == 9 && strncasecmp(name.data(), "localhost", 9) == 0);
}

}  // namespace korvel::auth
