/*
 * Works out the server's port and host, the address to show for pairing, the data and library
 * folders, and the service URLs. Settings come from KORVEL_ environment variables first, then from
 * platform conventions, build-time values or fixed defaults. The environment is read at each call
 * and nothing is cached. Functions that take their inputs as arguments, such as PickLANIPv4 and
 * ManifestURLFor, hold the choice itself, while thin wrappers fetch those inputs from the system.
 */
#include "config/config.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>

#include "version/version.hpp"

namespace korvel::config {

namespace {

// An unset variable and an empty one look the same to callers, so setting one to nothing selects
// the default.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string_view channelFolder() { return version::IsDev() ? "KorvelDev" : "Korvel"; }

// a.b.c.d in network order as one number.
uint32_t v4(const uint8_t* b) {
  // Widened before shifting: a byte would be promoted to signed int, where a first octet of 128 or
  // more does not fit after a shift by 24.
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | uint32_t(b[3]);
}

bool inBlock(uint32_t ip, uint32_t net, int bits) {
  // Zero bits needs its own mask because shifting a 32-bit value by 32 is undefined. For 12 bits
  // the mask is 0xFFF00000, so 172.31.x.x falls in the 172.16 block and 172.32.x.x does not.
  uint32_t mask = bits == 0 ? 0 : ~uint32_t(0) << (32 - bits);
  return (ip & mask) == (net & mask);
}

// Tailscale gives tailnet machines addresses in 100.64.0.0/10.
constexpr uint32_t kTailscaleCGNAT = (100u << 24) | (64u << 16);

// The IPv4 form of an address: 4 bytes unchanged, 16 bytes only when IPv4-mapped.
std::optional<uint32_t> toV4(const std::vector<uint8_t>& ip) {
  if (ip.size() == 4) return v4(ip.data());
  if (ip.size() != 16) return std::nullopt;
  for (int i = 0; i < 10; ++i)
    if (ip[i] != 0) return std::nullopt;
  if (ip[10] != 0xff || ip[11] != 0xff) return std::nullopt;
  return v4(ip.data() + 12);
}

bool isLoopback(const std::vector<uint8_t>& ip) {
  // Goes through toV4, so an IPv4-mapped loopback address is recognised too; the whole 127 block
  // counts. The rest of the function matches ::1 alone.
  if (auto a = toV4(ip)) return inBlock(*a, 127u << 24, 8);
  if (ip.size() != 16) return false;
  for (int i = 0; i < 15; ++i)
    if (ip[i] != 0) return false;
  return ip[15] == 1;
}

std::string formatV4(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xff) + "." + std::to_string((a >> 8) & 0xff) +
         "." + std::to_string(a & 0xff);
}

}  // namespace

std::string ServerPort() {
  std::string v = env("KORVEL_PORT");
  int n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // The whole text has to be a number from 1 to 65535: "8080x" stops before the end and "70000" is
  // out of range, so both give the default. Development builds have their own default port.
  if (!v.empty() && ec == std::errc() && end == v.data() + v.size() && n >= 1 && n <= 65535) return v;
  return version::IsDev() ? "8788" : "8787";
}

std::string ServerHost() {
  std::string h = env("KORVEL_HOST");
  // Without a setting the server is reachable from this machine only.
  return h.empty() ? "127.0.0.1" : h;
}

std::string PairingHostWith(std::string_view bindHost, const std::optional<std::string>& lanIPv4) {
  if (bindHost != "0.0.0.0") return std::string(bindHost);
  return lanIPv4 ? *lanIPv4 : "127.0.0.1";
}

std::string PairingHost(std::string_view bindHost) {
  // Tested here as well, so the interfaces are not queried when the bind address already answers.
  if (bindHost != "0.0.0.0") return std::string(bindHost);
  return PairingHostWith(bindHost, FirstLANIPv4());
}

// No value means the query failed; an empty list means it found no IPv4 or IPv6 address. Bytes are
// copied out in network order before freeifaddrs releases the list.
std::optional<std::vector<InterfaceAddr>> InterfaceAddrs() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<InterfaceAddr> out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr) continue;
    InterfaceAddr a;
    a.has_netmask = i->ifa_netmask != nullptr;
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&sin->sin_addr);
      a.ip.assign(b, b + 4);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      auto* b = reinterpret_cast<const uint8_t*>(&sin6->sin6_addr);
      a.ip.assign(b, b + 16);
    } else {
      continue;
    }
    out.push_back(std::move(a));
  }
  freeifaddrs(list);
  return out;
}

// The first private address wins at once. Any other usable one is only remembered, the first of
// them, and returned if no private address follows, so list order matters within each group but
// not between them.
std::optional<std::string> PickLANIPv4(const std::vector<InterfaceAddr>& addrs) {
  std::optional<uint32_t> fallback;
  for (const auto& a : addrs) {
    if (!a.has_netmask || isLoopback(a.ip)) continue;
    auto ip = toV4(a.ip);
    if (!ip) continue;
    // The block spans 100.64 to 100.127; such addresses are not even kept as a fallback.
    if (inBlock(*ip, kTailscaleCGNAT, 10)) continue;
    if (inBlock(*ip, 10u << 24, 8) || inBlock(*ip, (172u << 24) | (16u << 16), 12) ||
        inBlock(*ip, (192u << 24) | (168u << 16), 16))
      return formatV4(*ip);
    if (!fallback) fallback = *ip;
  }
  if (fallback) return formatV4(*fallback);
  return std::nullopt;
}

std::optional<std::string> FirstLANIPv4() {
  auto addrs = InterfaceAddrs();
  if (!addrs) return std::nullopt;
  return PickLANIPv4(*addrs);
}

Result<std::string> DefaultDataDir() { return DataDirForHome(env("HOME")); }

Result<std::string> DataDirForHome(std::string_view home) {
  // Used exactly as given, without the channel folder that the other choices append to keep
  // development and release data apart.
  if (auto d = env("KORVEL_DATA_DIR"); !d.empty()) return d;
  namespace fs = std::filesystem;
  std::string folder(channelFolder());
  if (auto d = env("LOCALAPPDATA"); !d.empty()) return (fs::path(d) / folder).string();
  // The desktop conventions of this platform stand in for LOCALAPPDATA; a
  // relative XDG_DATA_HOME is invalid and ignored, as the XDG rules say.
  if (auto d = env("XDG_DATA_HOME"); !d.empty() && fs::path(d).is_absolute()) return (fs::path(d) / folder).string();
  // For a release build, home "/home/u" gives "/home/u/.local/share/Korvel".
  if (!home.empty()) return (fs::path(home) / ".local" / "share" / folder).string();
  return Errorf("%LOCALAPPDATA% is not set");
}

// The environment outranks dbOverride, which outranks the folder inside dataDir.
std::string LibraryDir(std::string_view dataDir, std::string_view dbOverride) {
  if (auto d = env("KORVEL_LIBRARY_DIR"); !d.empty()) return d;
  if (!dbOverride.empty()) return std::string(dbOverride);
  return (std::filesystem::path(dataDir) / "library").string();
}

#ifndef KORVEL_UPDATE_HOST
#define KORVEL_UPDATE_HOST ""
#endif
const std::string_view kUpdateHost = KORVEL_UPDATE_HOST;

std::string ManifestURLFor(std::string_view envValue, std::string_view updateHost, bool dev) {
  // Taken as a complete URL, with no path added. updateHost in contrast gets a path that starts
  // with a slash, so it should not end in one.
  if (!envValue.empty()) return std::string(envValue);
  if (updateHost.empty()) return {};
  return std::string(updateHost) + (dev ? "/updates/dev/latest.json" : "/updates/latest.json");
}

#ifndef KORVEL_ALIAS_SERVICE_URL
#define KORVEL_ALIAS_SERVICE_URL ""
#endif

std::string AliasServiceURL() {
  if (auto v = env("KORVEL_ALIAS_SERVICE_URL"); !v.empty()) return v;
  return KORVEL_ALIAS_SERVICE_URL;
}

// Only the exact value "1" turns this on; "true" does not.
bool AliasAllowLoopbackHTTP() { return env("KORVEL_ALIAS_ALLOW_LOOPBACK_HTTP") == "1"; }

std::string UpdateManifestURL() { return ManifestURLFor(env("KORVEL_UPDATE_MANIFEST_URL"), kUpdateHost, version::IsDev()); }

}  // namespace korvel::config
