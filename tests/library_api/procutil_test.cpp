// The process helpers in this process: arguments reach the program untouched,
// a cancelled context kills the whole process group, detached programs are
// started without a shell, and the picker's fallbacks.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "procutil/folder.hpp"
#include "procutil/process.hpp"
#include "stubs.hpp"
#include "support/temp_dir.hpp"

using namespace korvel;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using korvel::testing::ReadFile;
using korvel::testing::StubArgs;
using korvel::testing::TempDir;
using korvel::testing::WriteStub;

namespace {

// Sets or unsets environment variables for one test, restoring them after.
class EnvGuard {
 public:
  void Set(const char* name, std::optional<std::string> value) {
    const char* old = std::getenv(name);
    saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    apply(name, value);
  }
  ~EnvGuard() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) apply(it->first.c_str(), it->second);
  }

 private:
  static void apply(const char* name, const std::optional<std::string>& v) {
    if (v)
      setenv(name, v->c_str(), 1);
    else
      unsetenv(name);
  }
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

// Arguments a shell would expand, split or redirect.
const std::vector<std::string> kTrickyArgs = {"two words", "$(touch pwned)", "`id`", "a;b|c>d", "'\"", "-x", ""};

}  // namespace

TEST(ProcessRun, ArgumentsAndOutputArriveUnchanged) {
  TempDir bin;
  auto stub = WriteStub(bin, "echoer", "printf 'out:%s' \"$1\"; exit 3");
  auto r = procutil::Run(util::Context::Background(), stub.string(), kTrickyArgs);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->exit_code, 3);
  EXPECT_EQ(r->output, "out:two words");
  EXPECT_EQ(StubArgs(bin, "echoer"), kTrickyArgs);
  EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
  EXPECT_FALSE(fs::exists(bin / "pwned"));
}

TEST(ProcessRun, StandardErrorKeptOnlyWhenAskedAndBounded) {
  TempDir bin;
  // 100 KB on each output, more than a pipe holds: both must be drained together.
  auto stub = WriteStub(bin, "noisy",
                        "head -c 100000 /dev/zero | tr '\\0' e >&2; head -c 100000 /dev/zero | tr '\\0' o; exit 1");
  struct Case {
    size_t keep;
    std::string errors;
  } cases[] = {{0, ""}, {5, "eeeee"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keep);
    procutil::RunOptions o;
    o.keep_stderr = c.keep;
    auto r = procutil::Run(util::Context::Background(), stub.string(), {}, o);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->exit_code, 1);
    EXPECT_EQ(r->output, std::string(100000, 'o'));
    EXPECT_EQ(r->errors, c.errors);
  }
}

TEST(ProcessRun, ProgramsAreFoundOnPathOnly) {
  TempDir bin, cwd;
  WriteStub(bin, "picker", "echo found");
  WriteStub(cwd, "local-only", "echo wrong");
  EnvGuard env;
  // The empty entry would mean the working directory, which is never searched.
  env.Set("PATH", bin.Str() + "::/usr/bin:/bin");
  auto old = fs::current_path();
  fs::current_path(cwd.Path());
  EXPECT_EQ(procutil::LookPath("picker"), (bin / "picker").string());
  EXPECT_EQ(procutil::LookPath("local-only"), "");
  auto missing = procutil::Run(util::Context::Background(), "local-only", {});
  fs::current_path(old);
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("not found"), std::string::npos) << missing.error().message;
}

TEST(ProcessRun, CancelKillsTheWholeGroup) {
  TempDir bin;
  // A shell whose child keeps the output pipe open: killing only the shell
  // would leave Run waiting for the sleeper.
  auto stub = WriteStub(bin, "hang", "sleep 600 & echo $! > \"$here/child.pid\"; wait");
  util::Context ctx = util::Context::Background().WithCancel();
  std::thread canceller([&] {
    korvel::testing::WaitForFile(bin / "child.pid");
    std::this_thread::sleep_for(50ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = procutil::Run(ctx, stub.string(), {});
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  pid_t child = std::stoi(ReadFile(bin / "child.pid"));
  for (int i = 0; i < 100 && alive(child); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(child)) << "the picker's own children must die with it";
}

TEST(ProcessRun, AlreadyCancelledStartsNothing) {
  TempDir bin;
  auto stub = WriteStub(bin, "never", "true");
  util::Context ctx = util::Context::Background().WithCancel();
  ctx.Cancel();
  auto r = procutil::Run(ctx, stub.string(), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(fs::exists(bin / "never.args"));
}

TEST(ProcessStart, DetachedProgramGetsItsArgumentsAndNoDescriptors) {
  TempDir bin;
  // A descriptor without close-on-exec, like a socket the server holds: the
  // program (which may outlive the server) must not inherit it.
  int leak = ::open(bin.Write("held", "x").c_str(), O_RDONLY);
  ASSERT_GE(leak, 3);
  auto stub =
      WriteStub(bin, "opener", "ls /proc/$$/fd > \"$here/fds.tmp\"; mv \"$here/fds.tmp\" \"$here/fds\"; sleep 1");
  auto before = std::chrono::steady_clock::now();
  auto r = procutil::Start(stub.string(), {"/srv/my manga/$(id)"});
  ::close(leak);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_LT(std::chrono::steady_clock::now() - before, 900ms) << "Start must not wait for the program";
  ASSERT_TRUE(korvel::testing::WaitForFile(bin / "fds"));
  EXPECT_EQ(StubArgs(bin, "opener"), std::vector<std::string>{"/srv/my manga/$(id)"});
  std::istringstream fds(ReadFile(bin / "fds"));
  std::string line;
  while (std::getline(fds, line)) EXPECT_NE(line, std::to_string(leak)) << "descriptor inherited";

  auto missing = procutil::Start((bin / "no-such-program").string(), {});
  EXPECT_FALSE(missing);
}

TEST(BrowseFolder, PickerChoiceAndFallbacks) {
  TempDir bin, lib;
  EnvGuard env;
  env.Set("PATH", bin.Str());
  env.Set("DISPLAY", ":42");
  env.Set("WAYLAND_DISPLAY", std::nullopt);
  const util::Context ctx;

  // No picker installed.
  auto none = procutil::BrowseFolder(ctx, "Choisir", lib.Str());
  EXPECT_FALSE(none);

  // kdialog alone: its own argument order.
  WriteStub(bin, "kdialog", "echo '/picked/by kdialog'");
  auto kd = procutil::BrowseFolder(ctx, "Choisir un dossier", lib.Str());
  ASSERT_TRUE(kd) << kd.error().message;
  EXPECT_EQ(*kd, "/picked/by kdialog");
  EXPECT_EQ(StubArgs(bin, "kdialog"),
            (std::vector<std::string>{"--getexistingdirectory", lib.Str(), "--title", "Choisir un dossier"}));

  // zenity wins over kdialog; a folder that does not exist is not offered as the start.
  WriteStub(bin, "zenity", "echo ' /picked/by zenity '");
  auto z = procutil::BrowseFolder(ctx, "Choisir", (lib / "missing").string());
  ASSERT_TRUE(z) << z.error().message;
  EXPECT_EQ(*z, "/picked/by zenity");
  EXPECT_EQ(StubArgs(bin, "zenity"), (std::vector<std::string>{"--file-selection", "--directory", "--title=Choisir"}));

  // A display is needed: without DISPLAY or WAYLAND_DISPLAY nothing runs.
  fs::remove(bin / "zenity.args");
  env.Set("DISPLAY", std::nullopt);
  EXPECT_FALSE(procutil::BrowseFolder(ctx, "Choisir", lib.Str()));
  EXPECT_FALSE(fs::exists(bin / "zenity.args"));
  env.Set("WAYLAND_DISPLAY", "wayland-0");
  EXPECT_TRUE(procutil::BrowseFolder(ctx, "Choisir", lib.Str()));

  // An exit status other than cancel (1) is a failure.
  WriteStub(bin, "zenity", "exit 5");
  EXPECT_FALSE(procutil::BrowseFolder(ctx, "Choisir", lib.Str()));
}

TEST(OpenFolder, NeedsXdgOpen) {
  TempDir bin;
  EnvGuard env;
  env.Set("PATH", bin.Str());
  EXPECT_FALSE(procutil::OpenFolder("/srv/manga"));
  WriteStub(bin, "xdg-open", "true");
  ASSERT_TRUE(procutil::OpenFolder("/srv/manga"));
  ASSERT_TRUE(korvel::testing::WaitForFile(bin / "xdg-open.args"));
  EXPECT_EQ(StubArgs(bin, "xdg-open"), std::vector<std::string>{"/srv/manga"});
}
