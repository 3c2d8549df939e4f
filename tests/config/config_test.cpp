/*
 * Checks how settings are resolved from environment variables, stored values and interface lists.
 * Tests of functions that read the environment build an Env first, call the function while it is
 * alive and compare the result; the environment belongs to the whole process, so one Env ends
 * before the next starts. Expected ports, folder names and update paths follow version::IsDev(),
 * so the same tests fit both channels. The address and URL rules also take plain arguments, which
 * lets their cases run without touching the environment.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "config/config.hpp"
#include "version/version.hpp"

namespace korvel::config {
namespace {

// Env saves, clears and restores just these names. A variable read by a tested function but left
// out here would leak in from the developer's shell, and one passed to Env without being listed
// would stay set afterwards.
const char* kVars[] = {
    "KORVEL_PORT",   "KORVEL_HOST", "KORVEL_DATA_DIR",           "KORVEL_LIBRARY_DIR", "LOCALAPPDATA",
    "XDG_DATA_HOME", "HOME",        "KORVEL_UPDATE_MANIFEST_URL"};

// Sets exactly the given variables (others of kVars unset) for one scope.
class Env {
 public:
  // The given values are set after the clearing loop, or a listed one would be wiped again. An
  // empty string is set as an empty variable, which is not the same as leaving it out.
  explicit Env(const std::map<std::string, std::string>& vars) {
    for (const char* v : kVars) {
      // The value is copied before unsetenv, since the pointer from getenv may not outlive a
      // change to the environment.
      if (const char* old = std::getenv(v)) saved_[v] = old;
      unsetenv(v);
    }
    for (const auto& [k, v] : vars) setenv(k.c_str(), v.c_str(), 1);
  }
  // Clearing comes first so that variables which were unset before the scope end up unset again;
  // they have no entry in saved_.
  ~Env() {
    for (const char* v : kVars) unsetenv(v);
    for (const auto& [k, v] : saved_) setenv(k.c_str(), v.c_str(), 1);
  }

 private:
  // Holds an entry for each listed variable that was set on entry, even if it was empty.
  std::map<std::string, std::string> saved_;
};

using Vars = std::map<std::string, std::string>;

std::string defaultPort() { return version::IsDev() ? "8788" : "8787"; }
std::string folder() { return version::IsDev() ? "KorvelDev" : "Korvel"; }

TEST(Config, ServerPort) {
  struct Case {
    std::optional<std::string> value;
    std::string want;
  };
  // Accepted values are whole numbers from 1 to 65535. Others fall back to the default and are not
  // clamped: 65536 gives the default, not 65535. The entire string must be a number, so "80x" and
  // " 80" are refused.
  const Case cases[] = {
      {std::nullopt, defaultPort()},
      {"9000", "9000"},
      {"1", "1"},
      {"65535", "65535"},
      {"0", defaultPort()},
      {"70000", defaultPort()},
      {"65536", defaultPort()},
      {"-1", defaultPort()},
      {"abc", defaultPort()},
      {"80x", defaultPort()},
      {"", defaultPort()},
      {" 80", defaultPort()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.value_or("(unset)"));
    std::map<std::string, std::string> vars;
    // nullopt leaves the variable unset while "" sets it empty, so the two are tested apart.
    if (c.value) vars["KORVEL_PORT"] = *c.value;
    Env env(vars);
    EXPECT_EQ(ServerPort(), c.want);
  }
}

TEST(Config, ServerHost) {
  {
    Env env({});
    EXPECT_EQ(ServerHost(), "127.0.0.1");
  }
  {
    // An empty host counts as unset and stays on loopback.
    Env env(Vars{{"KORVEL_HOST", ""}});
    EXPECT_EQ(ServerHost(), "127.0.0.1");
  }
  {
    Env env(Vars{{"KORVEL_HOST", "0.0.0.0"}});
    EXPECT_EQ(ServerHost(), "0.0.0.0");
  }
}

TEST(Config, DefaultDataDir) {
  struct Case {
    const char* name;
    Vars vars;
    std::string want;
  };
  // The order is KORVEL_DATA_DIR, LOCALAPPDATA, XDG_DATA_HOME, then HOME. The first is used
  // exactly as given, even when relative; the others are base folders that get the channel's
  // folder name appended.
  const Case cases[] = {
      {"explicit wins", {{"KORVEL_DATA_DIR", "rel/data"}, {"LOCALAPPDATA", "/l"}, {"HOME", "/h"}}, "rel/data"},
      {"local app data", {{"LOCALAPPDATA", "/l"}, {"XDG_DATA_HOME", "/x"}, {"HOME", "/h"}}, "/l/" + folder()},
      {"empty counts as unset",
       {{"KORVEL_DATA_DIR", ""}, {"LOCALAPPDATA", ""}, {"XDG_DATA_HOME", "/x"}},
       "/x/" + folder()},
      {"relative XDG ignored", {{"XDG_DATA_HOME", "x"}, {"HOME", "/h"}}, "/h/.local/share/" + folder()},
      {"home", {{"HOME", "/home/me"}}, "/home/me/.local/share/" + folder()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Env env(c.vars);
    auto got = DefaultDataDir();
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, c.want);
  }
  // With no variable left to try, the result is an error and not a guessed path.
  Env env({});
  auto none = DefaultDataDir();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "%LOCALAPPDATA% is not set");
}

TEST(Config, LibraryDir) {
  struct Case {
    Vars vars;
    std::string stored, want;
  };
  // The variable beats the stored setting, which beats the library folder inside the data
  // directory. An empty value at either level falls through to the next.
  const Case cases[] = {
      {{}, "", "/data/library"},
      {{}, "/mnt/manga", "/mnt/manga"},
      {{{"KORVEL_LIBRARY_DIR", "/env/lib"}}, "/mnt/manga", "/env/lib"},
      {{{"KORVEL_LIBRARY_DIR", ""}}, "", "/data/library"},
      {{}, "relative/lib", "relative/lib"},  // made absolute by storage, not here
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Env env(c.vars);
    EXPECT_EQ(LibraryDir("/data", c.stored), c.want);
  }
}

TEST(Config, UpdateManifestURL) {
  {
    Env env({});
    std::string want = version::IsDev() ? "/updates/dev/latest.json" : "/updates/latest.json";
    // Without a host the whole address is empty, never a bare path.
    EXPECT_EQ(UpdateManifestURL(), kUpdateHost.empty() ? std::string() : std::string(kUpdateHost) + want);
  }
  Env env(Vars{{"KORVEL_UPDATE_MANIFEST_URL", "http://127.0.0.1:9/m.json"}});
  EXPECT_EQ(UpdateManifestURL(), "http://127.0.0.1:9/m.json");
}

// The channel is an argument here, so one build can check both; UpdateManifestURL shows just the
// channel of the build under test.
TEST(Config, ManifestURLFor) {
  struct Case {
    std::string_view env, host;
    bool dev;
    std::string_view want;
  };
  const Case cases[] = {
      {"", "https://maker.example", false, "https://maker.example/updates/latest.json"},
      {"", "https://maker.example", true, "https://maker.example/updates/dev/latest.json"},
      // The variable wins on both channels, unchanged.
      {"https://mirror.example/m.json", "https://maker.example", true, "https://mirror.example/m.json"},
      {"https://mirror.example/m.json", "", false, "https://mirror.example/m.json"},
      // Neither: no address, checks are off.
      {"", "", false, ""},
      {"", "", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.env) + " | " + std::string(c.host));
    EXPECT_EQ(ManifestURLFor(c.env, c.host, c.dev), c.want);
  }
}

InterfaceAddr v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, bool mask = true) { return {{a, b, c, d}, mask}; }
// IPv4 inside IPv6: ten zero bytes, two of 0xff, then the four address bytes.
InterfaceAddr mapped(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, a, b, c, d}, true};
}
// The bytes between stay zero, so v6(0, 1) is ::1, the IPv6 loopback.
InterfaceAddr v6(uint8_t first, uint8_t last) {
  InterfaceAddr x{std::vector<uint8_t>(16, 0), true};
  x.ip[0] = first;
  x.ip[15] = last;
  return x;
}

TEST(Config, PickLANIPv4) {
  struct Case {
    const char* name;
    std::vector<InterfaceAddr> addrs;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"empty", {}, std::nullopt},
      {"loopback only", {v4(127, 0, 0, 1), v6(0, 1)}, std::nullopt},
      {"private preferred over earlier public",
       {v4(127, 0, 0, 1), v4(8, 8, 8, 8), v4(192, 168, 1, 20)},
       "192.168.1.20"},
      {"first private wins", {v4(10, 0, 0, 5), v4(192, 168, 1, 20)}, "10.0.0.5"},
      {"172.16/12 is private", {v4(1, 2, 3, 4), v4(172, 31, 255, 1)}, "172.31.255.1"},
      {"172.32 is not private", {v4(172, 32, 0, 1), v4(1, 2, 3, 4)}, "172.32.0.1"},
      {"tailscale skipped", {v4(100, 101, 102, 103)}, std::nullopt},
      {"edge of tailscale block", {v4(100, 127, 255, 255), v4(100, 128, 0, 1)}, "100.128.0.1"},
      {"mapped address", {mapped(192, 168, 0, 9)}, "192.168.0.9"},
      {"mapped loopback", {mapped(127, 0, 0, 1)}, std::nullopt},
      {"plain ipv6 ignored", {v6(0xfe, 1)}, std::nullopt},
      {"no netmask skipped", {v4(192, 168, 0, 1, false), v4(5, 6, 7, 8)}, "5.6.7.8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(PickLANIPv4(c.addrs), c.want);
  }
}

TEST(Config, PairingHost) {
  EXPECT_EQ(PairingHostWith("0.0.0.0", PickLANIPv4({v4(127, 0, 0, 1), v4(100, 101, 102, 103)})), "127.0.0.1");
  EXPECT_EQ(PairingHostWith("0.0.0.0", std::string("192.168.1.2")), "192.168.1.2");
  EXPECT_EQ(PairingHostWith("127.0.0.1", std::string("192.168.1.2")), "127.0.0.1");
  EXPECT_EQ(PairingHost("10.1.2.3"), "10.1.2.3");
  // The real interface list of this machine gives some usable host.
  EXPECT_FALSE(PairingHost("0.0.0.0").empty());
}

}  // namespace
}  // namespace korvel::config
