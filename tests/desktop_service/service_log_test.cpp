// The private log file of the detached modes, and how a process knows that
// systemd started it.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "desktop/service_log.hpp"
#include "procutil/systemd.hpp"
#include "support/temp_dir.hpp"

namespace korvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// lstat looks at the path itself, so a symbolic link would report its own mode and not its
// target's. The mask drops the file type and keeps the permission bits with setuid, setgid and
// sticky, so a plain comparison with 0600 is exact.
mode_t modeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

TEST(ServiceLog, OpensForAppendingReadableByItsOwnerOnly) {
  TempDir d;
  struct Case {
    const char* name;
    std::optional<std::string> before;  // nullopt: no file yet
    mode_t mode;
  };
  const Case cases[] = {
      {"new file", std::nullopt, 0},
      {"left 0644 by a helper", "old\n", 0644},
      {"left 0666", "old\n", 0666},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = d / (std::string(c.name) + ".log");
    // In the "new file" row nothing is written, the row's mode goes unused, and the open has to
    // create the file.
    if (c.before) {
      d.Write(p.filename(), *c.before);
      ::chmod(p.c_str(), c.mode);
    }
    {
      auto sink = OpenPrivateLogFile(p.string());
      ASSERT_TRUE(sink) << sink.error().message;
      (*sink)->Write("one\n");
      (*sink)->Write("two\n");
    }
    EXPECT_EQ(ReadFile(p), c.before.value_or("") + "one\ntwo\n");
    // The mode passed to open counts only when a file is created, so the 0644 and 0666 rows pass
    // only if the permissions of an existing file are tightened too.
    EXPECT_EQ(modeOf(p), 0600u);
  }
}

TEST(ServiceLog, NeverFollowsALink) {
  TempDir d;
  const fs::path target = d.Write("elsewhere", "x\n");
  ::chmod(target.c_str(), 0644);
  fs::create_symlink(target, d / "korvel-service.log");
  // The refusal must come before any change: a write or a chmod through the link would show up in
  // the target's text or in its 0644.
  EXPECT_FALSE(OpenPrivateLogFile((d / "korvel-service.log").string()));
  EXPECT_EQ(ReadFile(target), "x\n");
  EXPECT_EQ(modeOf(target), 0644u);
}

TEST(ServiceLog, StartedBySystemdOnlyWhenSystemdStartedThisProcess) {
  const std::string self = std::to_string(::getpid());
  struct Case {
    const char* invocation;
    const char* exec_pid;
    bool want;
  };
  const Case cases[] = {
      {nullptr, nullptr, false},
      {"", nullptr, false},
      {"abc123", nullptr, true},        // systemd too old to name the process
      {"abc123", self.c_str(), true},   // this very process
      {"abc123", "1", false},           // inherited from a service further up
      {nullptr, self.c_str(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.invocation ? c.invocation : "-") + " " + (c.exec_pid ? c.exec_pid : "-"));
    // A null entry removes the variable and "" sets it empty, which are separate cases with the
    // same answer.
    if (c.invocation) ::setenv("INVOCATION_ID", c.invocation, 1); else ::unsetenv("INVOCATION_ID");
    if (c.exec_pid) ::setenv("SYSTEMD_EXEC_PID", c.exec_pid, 1); else ::unsetenv("SYSTEMD_EXEC_PID");
    EXPECT_EQ(procutil::StartedBySystemd(), c.want);
  }
  ::unsetenv("INVOCATION_ID");
  ::unsetenv("SYSTEMD_EXEC_PID");
}

}  // namespace
}  // namespace korvel::desktop
