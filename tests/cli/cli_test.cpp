// The command line as the user meets it: the real binary, its exit status and
// what it writes to standard output and standard error.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>

#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

const std::string kUsage =
    "Korvel — self-hosted manga library/reader server\n"
    "\n"
    "Usage:\n"
    "  korvel [serve]        Run the server in the foreground, with console output (dev/debugging)\n"
    "  korvel tray           Run as a system tray app (installer default — recommended for normal use)\n"
    "  korvel install [--tailscale]  Register and start as a system service instead (run with sudo)\n"
    "                                      --tailscale also sets up secure remote access\n"
    "  korvel uninstall      Stop and remove the system service (run with sudo)\n"
    "  korvel set-library <dir>  Record the library folder (used by the installer)\n"
    "  korvel backup [path]  Write a consistent database snapshot (default: <data dir>/backups/)\n"
    "  korvel help           Show this help\n";

// Holds a listening socket on 127.0.0.1 so korvel cannot bind that port.
class PortHolder {
 public:
  PortHolder() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 1), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~PortHolder() { ::close(fd_); }
  std::string Port() const { return std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST(Cli, HelpFormsPrintTheUsageToStdout) {
  for (const char* arg : {"-h", "help", "--help"}) {
    SCOPED_TRACE(arg);
    auto r = RunKorvel({arg});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, kUsage);
    EXPECT_EQ(r.err, "");
  }
}

TEST(Cli, UnknownCommands) {
  struct Case {
    std::string arg, quoted;
  };
  const Case cases[] = {
      {"frobnicate", "\"frobnicate\""},
      {"-help", "\"-help\""},            // one dash, four letters: not a help form
      {"Serve", "\"Serve\""},            // names are case-sensitive
      {"--data-dir", "\"--data-dir\""},  // a flag before any subcommand
      {"", "\"\""},
      {"a\"b\\c\nd\te", "\"a\\\"b\\\\c\\nd\\te\""},
      {"s\xC3\xA9rie\x01", "\"s\xC3\xA9rie\\x01\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.arg);
    auto r = RunKorvel({c.arg, "ignored"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "unknown command " + c.quoted + "\n\n");
    EXPECT_EQ(r.out, kUsage);
  }
}

// The usage names only commands the binary runs: each one listed is known
// (never "unknown command").
TEST(Cli, UsageListsOnlyCommandsThatExist) {
  std::vector<std::string> listed;
  for (size_t at = kUsage.find("\n  korvel "); at != std::string::npos; at = kUsage.find("\n  korvel ", at + 1)) {
    std::string rest = kUsage.substr(at + 10);
    std::string name = rest.substr(0, rest.find_first_of(" \n"));
    if (name.front() == '[') name = name.substr(1, name.size() - 2);  // "[serve]": the default
    listed.push_back(name);
  }
  // tray is run by the desktop tests (it needs a display).
  EXPECT_EQ(listed, (std::vector<std::string>{"serve", "tray", "install", "uninstall", "set-library", "backup", "help"}));
  TempDir data;
  struct Case {
    std::vector<std::string> args;
    int status;
  };
  const Case cases[] = {
      {{"serve", "-h"}, 0},  // the flag help, no server
      {{"set-library"}, 1},  // known, refuses the missing folder
      {{"backup"}, 1},       // known, no database in a fresh data folder
      {{"help"}, 0},
      {{"install"}, 1},    // known, refused without root (assumed below)
      {{"uninstall"}, 1},  // the same
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.front());
    auto r = RunKorvel(c.args, {{"KORVEL_DATA_DIR", data.Path().string()}, {"KORVEL_TEST_EUID", "1000"}});
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.err.find("unknown command"), std::string::npos) << r.err;
  }
}

TEST(Cli, ServeFlagErrorsExitTwoBeforeAnyServerWork) {
  struct Case {
    std::vector<std::string> args;
    std::string fault;
  };
  const Case cases[] = {
      {{"serve", "--bogus"}, "-bogus"},
      {{"serve", "-bogus=1"}, "-bogus"},
      {{"serve", "--tailscale=maybe"}, "maybe"},
      {{"serve", "--data-dir"}, "-data-dir"},
      {{"serve", "---data-dir=x"}, "---data-dir=x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[1]);
    TempDir dir;
    auto data = dir.Path() / "data";
    auto r = RunKorvel(c.args, {{"KORVEL_DATA_DIR", data.string()}});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    auto firstLine = r.err.substr(0, r.err.find('\n'));
    EXPECT_NE(firstLine.find(c.fault), std::string::npos) << r.err;
    // The flag list with names and the fixed description texts.
    EXPECT_NE(r.err.find("-data-dir"), std::string::npos);
    EXPECT_NE(r.err.find("override the data directory (also settable via KORVEL_DATA_DIR)"), std::string::npos);
    EXPECT_NE(r.err.find("-tailscale"), std::string::npos);
    EXPECT_NE(r.err.find("enable Tailscale Serve (also settable via KORVEL_TAILSCALE) — set persistently by "
                         "`korvel install` when the installer's remote-access option was chosen"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(data)) << "no server work before the flags are valid";
  }
}

TEST(Cli, ServeHelpFlagsListTheFlagsOnStderr) {
  for (const char* arg : {"-h", "--help", "-help", "--h"}) {
    SCOPED_TRACE(arg);
    TempDir dir;
    auto r = RunKorvel({"serve", arg}, {{"KORVEL_DATA_DIR", (dir.Path() / "data").string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("-data-dir"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir.Path() / "data"));
  }
}

// Each form points the server at its own data directory. The port is taken,
// so the server stops right after the database work: cheap and observable.
TEST(Cli, ServeDataDirFlagForms) {
  PortHolder busy;
  struct Case {
    const char* name;
    std::vector<std::string> flags;
    bool used;
  };
  const Case cases[] = {
      {"two dashes, next argument", {"--data-dir", "@"}, true},
      {"one dash, next argument", {"-data-dir", "@"}, true},
      {"two dashes, equals", {"--data-dir=@"}, true},
      {"one dash, equals", {"-data-dir=@"}, true},
      {"after a boolean", {"--tailscale", "--data-dir", "@"}, true},
      {"after -- the flags end", {"--", "--data-dir", "@"}, false},
      {"after a non-flag the flags end", {"extra", "--data-dir", "@"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto flagDir = dir.Path() / "from-flag";
    auto envDir = dir.Path() / "from-env";
    std::vector<std::string> args = {"serve"};
    for (const auto& f : c.flags) {
      std::string a = f;
      if (auto at = a.find('@'); at != std::string::npos) a.replace(at, 1, flagDir.string());
      args.push_back(a);
    }
    auto r = RunKorvel(args, {{"KORVEL_DATA_DIR", envDir.string()}, {"KORVEL_PORT", busy.Port()}});
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_EQ(fs::exists(flagDir / "korvel.db"), c.used);
    EXPECT_EQ(fs::exists(envDir / "korvel.db"), !c.used);
  }
}

TEST(Cli, NoArgumentIsServe) {
  ServerProcess::Options o;
  o.args = {};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_NE(srv.Stdout().find("msg=server_stopped"), std::string::npos) << srv.Stdout();
  EXPECT_TRUE(fs::exists(fs::path(srv.DataDir()) / "korvel.db"));
}

TEST(Cli, UnresolvableDataDirFailsNamingLocalAppData) {
  auto r = RunKorvel({"serve"}, {{"KORVEL_DATA_DIR", std::nullopt},
                                 {"LOCALAPPDATA", std::nullopt},
                                 {"XDG_DATA_HOME", std::nullopt},
                                 {"HOME", std::nullopt}});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("level=ERROR msg=server_failed error=\"resolve data dir: %LOCALAPPDATA% is not set\""),
            std::string::npos)
      << r.out;
}

// One server per data folder: a second serve is refused with the address of
// the running one, set-library still works beside it, and the folder is free
// again once the first has stopped.
TEST(Cli, SecondServerOnOneDataFolderIsRefused) {
  ServerProcess first;
  ASSERT_TRUE(first.Start()) << first.Failure();
  const fs::path lockFile = fs::path(first.DataDir()) / "korvel.lock";
  EXPECT_EQ(korvel::testing::ReadFile(lockFile), first.BaseURL() + "\n");

  const std::string otherPort = std::to_string(FreePort());
  auto second = RunKorvel({"serve"}, {{"KORVEL_DATA_DIR", first.DataDir()}, {"KORVEL_PORT", otherPort}},
                          std::chrono::seconds(20));
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(
      second.err.find("Korvel est déjà lancé sur ce dossier de données (" + first.BaseURL() + ") : arrête-le d'abord."),
      std::string::npos)
      << second.err;
  // It stopped before touching anything: no listener, the first one unharmed.
  EXPECT_EQ(second.out.find("server_started"), std::string::npos) << second.out;
  HttpClient probe(first.BaseURL());
  EXPECT_EQ(probe.Get("/healthz").status, 200);

  TempDir library;
  auto set = RunKorvel({"set-library", (library.Path() / "mangas").string()}, {{"KORVEL_DATA_DIR", first.DataDir()}});
  EXPECT_EQ(set.status, 0) << set.err;

  EXPECT_EQ(first.Stop(), 0);
  EXPECT_EQ(korvel::testing::ReadFile(lockFile), "") << "a stopped server is no longer named";
  ServerProcess::Options o;
  o.data_dir = first.DataDir();
  ServerProcess again(o);
  ASSERT_TRUE(again.Start()) << again.Failure();
  EXPECT_EQ(again.Stop(), 0);
}

}  // namespace
}  // namespace korvel::testing
