// `install`, `uninstall` and the service mode of `serve`, through the real
// binary. The unit goes to a temporary folder and systemctl is a stub script
// on a temporary PATH that records its arguments: the machine's systemd is
// never touched.
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/service_unit.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "version/version.hpp"

namespace korvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ProcessResult;
using testing::ReadFile;
using testing::RunKorvel;
using testing::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

const std::string kNotInstalled = "Korvel service is not installed — nothing to do.\n";
const std::string kRemoved =
    "Korvel service removed. Your library and database were not touched — remove them yourself if you want a full "
    "cleanup.\n";

// A real account that is not root: the one running the tests, else "daemon".
struct passwd* ownerAccount() {
  if (::getuid() != 0)
    if (auto* pw = ::getpwuid(::getuid())) return pw;
  return ::getpwnam("daemon");
}

// A machine of its own: unit folder, stub systemctl, the environment that
// points korvel at them as root run through sudo by the owner.
class Machine {
 public:
  Machine() {
    auto* pw = ownerAccount();
    EXPECT_NE(pw, nullptr);
    user_ = pw ? pw->pw_name : "";
    home_ = pw ? pw->pw_dir : "";
    fs::create_directories(units());
    // Each call: its arguments, and whether the unit file exists at that moment.
    const fs::path stub = d_.Write("bin/systemctl",
                                   "#!/bin/sh\n"
                                   "if [ -e \"$STUB_UNIT\" ]; then u=unit; else u=no-unit; fi\n"
                                   "echo \"$* ($u)\" >>\"$STUB_LOG\"\n"
                                   "case \"$1\" in\n"
                                   "  is-active) exit \"${STUB_ACTIVE:-0}\" ;;\n"
                                   "  start) exit \"${STUB_START:-0}\" ;;\n"
                                   "  stop) exit \"${STUB_STOP:-0}\" ;;\n"
                                   "esac\n"
                                   "exit 0\n");
    ::chmod(stub.c_str(), 0755);
    const char* path = std::getenv("PATH");
    env_ = {{"KORVEL_TEST_EUID", "0"},
            {"KORVEL_SYSTEMD_UNIT_DIR", units().string()},
            {"PATH", (d_ / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")},
            {"STUB_LOG", (d_ / "calls").string()},
            {"STUB_UNIT", unit().string()},
            {"SUDO_USER", user_},
            // Root's environment under sudo: none of it may leak into the unit.
            {"HOME", "/root"},
            {"KORVEL_DATA_DIR", std::nullopt},
            {"XDG_DATA_HOME", std::nullopt},
            {"LOCALAPPDATA", std::nullopt}};
  }
  fs::path units() const { return d_ / "units"; }
  fs::path unit() const { return units() / std::string(kUnitName); }
  std::string Calls() const { return ReadFile(d_ / "calls"); }
  void ForgetCalls() const { fs::remove(d_ / "calls"); }
  ProcessResult Run(const std::vector<std::string>& args, const Env& extra = {}) const {
    Env env = env_;
    for (const auto& [k, v] : extra) env[k] = v;
    return RunKorvel(args, env);
  }
  const std::string& User() const { return user_; }
  const std::string& Home() const { return home_; }
  const TempDir& Dir() const { return d_; }

 private:
  TempDir d_;
  std::string user_, home_;
  Env env_;
};

std::string installedLines(const std::string& user, const std::string& dataDir) {
  return "Korvel is now installed as a system service (systemd unit korvel.service, running as " + user +
         ") and will start automatically on boot.\n"
         "Open http://127.0.0.1:8787 in your browser to pair a device.\n"
         "(First-run pairing QR/URL, if you need it again, is logged to " +
         dataDir + "/korvel-service.log)\n";
}

TEST(ServiceCli, InstallWritesEnablesAndStartsTheUnit) {
  Machine m;
  const std::string channel = version::IsDev() ? "KorvelDev" : "Korvel";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    std::string data_dir;  // empty: the owner's own folder
    bool tailscale = false;
  };
  const Case cases[] = {
      {"the owner's data folder, not root's", {"install"}, {}, ""},
      {"a data folder given, with blanks", {"install"}, {{"KORVEL_DATA_DIR", "/srv/my library/Korvel data"}},
       "/srv/my library/Korvel data"},
      {"with Tailscale", {"install", "--tailscale"}, {}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(m.unit());
    m.ForgetCalls();
    const std::string dataDir = c.data_dir.empty() ? m.Home() + "/.local/share/" + channel : c.data_dir;
    auto r = m.Run(c.args, c.env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, installedLines(m.User(), dataDir));
    EXPECT_EQ(m.Calls(), "daemon-reload (unit)\nenable korvel.service (unit)\nstart korvel.service (unit)\n");

    auto want = UnitText({fs::canonical(KORVEL_BINARY).string(), dataDir, c.tailscale, m.User()});
    ASSERT_TRUE(want);
    EXPECT_EQ(ReadFile(m.unit()), *want);
    struct stat st {};
    ASSERT_EQ(::stat(m.unit().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
  }
}

TEST(ServiceCli, InstallAgainOnlyMakesSureItRuns) {
  Machine m;
  ASSERT_EQ(m.Run({"install"}).status, 0);
  const std::string before = ReadFile(m.unit());
  struct Case {
    const char* active;  // is-active's status: 0 running, 3 stopped
    std::string calls;
  };
  const Case cases[] = {
      {"0", "is-active --quiet korvel.service (unit)\n"},
      {"3", "is-active --quiet korvel.service (unit)\nstart korvel.service (unit)\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.active);
    m.ForgetCalls();
    // --tailscale the second time changes nothing in the unit.
    auto r = m.Run({"install", "--tailscale"}, {{"STUB_ACTIVE", c.active}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "Korvel service is already installed and running.\n");
    EXPECT_EQ(m.Calls(), c.calls);
    EXPECT_EQ(ReadFile(m.unit()), before);
  }
  // A service that cannot be started says so.
  auto r = m.Run({"install"}, {{"STUB_ACTIVE", "3"}, {"STUB_START", "1"}});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("error: service already registered but failed to (re)start: systemctl start korvel.service "
                        "exited with status 1",
                        0),
            0u)
      << r.err;
}

TEST(ServiceCli, UninstallStopsDisablesAndRemovesTheUnit) {
  Machine m;
  auto none = m.Run({"uninstall"});
  EXPECT_EQ(none.status, 0) << none.err;
  EXPECT_EQ(none.out, kNotInstalled);
  EXPECT_EQ(m.Calls(), "");

  ASSERT_EQ(m.Run({"install"}).status, 0);
  // A service that does not stop stays registered.
  m.ForgetCalls();
  auto stuck = m.Run({"uninstall"}, {{"STUB_STOP", "1"}});
  EXPECT_EQ(stuck.status, 1);
  EXPECT_EQ(stuck.err, "error: stop service: systemctl stop korvel.service exited with status 1\n");
  EXPECT_EQ(m.Calls(), "stop korvel.service (unit)\n");
  EXPECT_TRUE(fs::exists(m.unit()));

  const fs::path log = m.Dir().Write("data/korvel-service.log", "kept\n");
  m.ForgetCalls();
  auto r = m.Run({"uninstall"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, kRemoved);
  EXPECT_EQ(m.Calls(), "stop korvel.service (unit)\ndisable korvel.service (unit)\ndaemon-reload (no-unit)\n");
  EXPECT_FALSE(fs::exists(m.unit()));
  EXPECT_EQ(ReadFile(log), "kept\n");  // nothing else is removed

  EXPECT_EQ(m.Run({"uninstall"}).out, kNotInstalled);
}

TEST(ServiceCli, RefusalsChangeNothing) {
  Machine m;
  struct Case {
    const char* name;
    std::vector<std::string> args;
    Env env;
    int status;
    std::string err;  // the start of standard error
  };
  const Case cases[] = {
      {"install without root", {"install"}, {{"KORVEL_TEST_EUID", "1000"}}, 1,
       "error: this needs root privileges — run it with sudo: \"sudo korvel install\"\n"},
      {"uninstall without root", {"uninstall"}, {{"KORVEL_TEST_EUID", "1000"}}, 1,
       "error: this needs root privileges — run it with sudo: \"sudo korvel uninstall\"\n"},
      {"root through sudo from root", {"install"}, {{"SUDO_USER", "root"}}, 1,
       "error: le service ne tourne pas sous root"},
      {"root as the account asked for", {"install", "--user", "root"}, {}, 1,
       "error: le service ne tourne pas sous root"},
      {"no sudo, no account", {"install"}, {{"SUDO_USER", std::nullopt}}, 1,
       "error: impossible de savoir sous quel compte"},
      {"an account that does not exist", {"install", "--user", "nobody-here-xyz"}, {}, 1,
       "error: compte introuvable : nobody-here-xyz\n"},
      {"an unknown flag", {"install", "--bogus"}, {}, 2, "flag provided but not defined: -bogus"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = m.Run(c.args, c.env);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.substr(0, c.err.size()), c.err) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(m.unit()));
    EXPECT_EQ(m.Calls(), "");
  }
  // Root on purpose: accepted only with the flag.
  auto r = m.Run({"install", "--user", "root", "--allow-root"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(ReadFile(m.unit()).find("\nUser=root\n"), std::string::npos);
}

// Started by systemd, serve writes its log to korvel-service.log in the
// pinned data folder, readable by its owner only, and not to stdout.
TEST(ServiceCli, ServeUnderSystemdLogsToThePrivateFile) {
  TempDir pinned;
  const fs::path log = pinned.Write("korvel-service.log", "line from an earlier run\n");
  ::chmod(log.c_str(), 0644);  // as a helper's shell redirection leaves it
  testing::ServerProcess::Options o;
  o.args = {"serve", "--data-dir", pinned.Str()};
  o.env = {{"INVOCATION_ID", "0123456789abcdef"}, {"SYSTEMD_EXEC_PID", std::nullopt}};
  testing::ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure() << ReadFile(log);
  EXPECT_EQ(srv.Stop(), 0) << "standard error:\n" << srv.Stderr();
  const std::string text = ReadFile(log);
  EXPECT_EQ(text.rfind("line from an earlier run\n", 0), 0u) << text;
  EXPECT_NE(text.find("msg=server_started"), std::string::npos) << text;
  EXPECT_NE(text.find("msg=server_stopped"), std::string::npos) << text;
  EXPECT_EQ(srv.Stdout().find("msg=server_started"), std::string::npos) << srv.Stdout();
  struct stat st {};
  ASSERT_EQ(::stat(log.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  // The folder ServerProcess made was not used: --data-dir wins.
  EXPECT_FALSE(fs::exists(fs::path(srv.DataDir()) / "korvel.db"));
}

}  // namespace
}  // namespace korvel::desktop
