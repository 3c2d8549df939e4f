#pragma once
// Where things are and how the server is reached, from the environment and the
// build channel. An empty variable counts as unset everywhere.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace korvel::config {

// KORVEL_PORT when it is a whole number from 1 to 65535 (returned as written),
// else "8787" ("8788" on the dev channel).
std::string ServerPort();
// KORVEL_HOST, else "127.0.0.1".
std::string ServerHost();
// Host to put in links shown to other devices: for "0.0.0.0" the first LAN
// address (or "127.0.0.1" when there is none); any other bind host unchanged.
std::string PairingHost(std::string_view bindHost);

// KORVEL_DATA_DIR unchanged; else the channel's folder ("Korvel" or
// "KorvelDev") under LOCALAPPDATA, else under $XDG_DATA_HOME, else under
// ~/.local/share. An error naming LOCALAPPDATA when none of them is known.
Result<std::string> DefaultDataDir();
// The same rule with home standing in for $HOME: the folder another account
// (the one that ran sudo) gets when it runs Korvel itself.
Result<std::string> DataDirForHome(std::string_view home);
// KORVEL_LIBRARY_DIR, else dbOverride (the library_dir setting), else
// dataDir/library. Not made absolute here.
std::string LibraryDir(std::string_view dataDir, std::string_view dbOverride);
// KORVEL_UPDATE_MANIFEST_URL, else the maker's manifest of the channel; empty
// (update checks off) when neither the variable nor the build names one.
std::string UpdateManifestURL();
// The same rule with its inputs given: the variable's value, the maker's host
// (build setting KORVEL_UPDATE_HOST, may be empty) and the channel.
std::string ManifestURLFor(std::string_view envValue, std::string_view updateHost, bool dev);

// One interface address as the system lists it.
struct InterfaceAddr {
  std::vector<uint8_t> ip;  // 4 or 16 bytes
  bool has_netmask = true;  // an address with its network mask
};
// The machine's interface addresses in system order; nullopt when unreadable.
std::optional<std::vector<InterfaceAddr>> InterfaceAddrs();
// First private IPv4 address of the list, else the first other usable one;
// loopback and Tailscale (100.64.0.0/10) addresses never count.
std::optional<std::string> PickLANIPv4(const std::vector<InterfaceAddr>& addrs);
// PickLANIPv4 over this machine's addresses.
std::optional<std::string> FirstLANIPv4();
// PairingHost with the LAN address given (tests).
std::string PairingHostWith(std::string_view bindHost, const std::optional<std::string>& lanIPv4);

// Base address of the short-link service for the public alias:
// KORVEL_ALIAS_SERVICE_URL, else the build setting of the same name; empty
// (the alias is off) when neither names one.
std::string AliasServiceURL();
// Whether KORVEL_ALIAS_ALLOW_LOOPBACK_HTTP is "1": a test setting that lets the
// alias service be a loopback http:// address.
bool AliasAllowLoopbackHTTP();

// Host of the maker's services that publish the update manifest (a build
// setting, "https://…"); empty when this build names none.
extern const std::string_view kUpdateHost;

}  // namespace korvel::config
