// The swap helper run on its own, against files in a temporary folder: every
// step in order when all goes well, and when a step fails, the original
// database and its log files back in place, a failure record and no marker.
// Either way the program is started again, unless systemd does it.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "restore/swap_script.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A process id that no longer exists: a child that ended and was reaped.
pid_t endedPid() {
  pid_t p = ::fork();
  if (p == 0) ::_exit(0);
  // Until it is reaped, an ended child stays a zombie whose id still counts as existing, so the
  // wait is what makes the id free.
  int st = 0;
  ::waitpid(p, &st, 0);
  return p;
}

// The obstacle put in the helper's way. AsideName and Marker place a non-empty folder where the
// helper needs a file name; StagedMissing removes the upload.
enum class Block { None, AsideName, StagedMissing, Marker };

// The systemd flag picks the mode argument given to the helper and decides whether the program is
// expected to be started again.
struct Case {
  const char* name;
  Block block;
  bool systemd;
};

TEST(SwapScript, StopsAtTheFirstFailedStepAndPutsTheOriginalBack) {
  const Case cases[] = {
      {"complete", Block::None, false},
      {"complete under systemd", Block::None, true},
      {"aside name taken", Block::AsideName, false},
      {"staged file gone", Block::StagedMissing, false},
      {"marker blocked", Block::Marker, false},
      {"marker blocked under systemd", Block::Marker, true},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // A new folder for each case, so leftovers of one run cannot satisfy the checks of the next.
    TempDir d;
    const fs::path staging = d / "restore-staging";
    fs::create_directories(staging);
    const fs::path db = d / "korvel.db", staged = staging / "0123.db", marker = d / "restore-done",
                   failed = staging / "restore-failed", log = d / "korvel-service.log", lock = d / "korvel.lock",
                   started = d / "started", script = staging / "restore-abc.sh";
    // Each file gets its own content, so the checks can tell which one ended up under which name.
    d.Write("korvel.db", "original");
    d.Write("korvel.db-wal", "original log");
    d.Write("korvel.db-shm", "original index");
    d.Write("restore-staging/0123.db", "restored");
    // The temporary stream closes at the end of this statement, so the whole script is on disk
    // before the shell opens it.
    std::ofstream(script) << restore::SwapScript();
    if (tc.block == Block::AsideName) d.Write("korvel.db.remplacee/occupied", "");
    if (tc.block == Block::StagedMissing) fs::remove(staged);
    if (tc.block == Block::Marker) d.Write("restore-done/occupied", "");

    // The "program" started again records its arguments.
    pid_t pid = ::fork();
    if (pid == 0) {
      // The script's arguments go by position: the pid to wait for, staged file, database, marker,
      // failure record, log, lock, mode, then the command to start. In that command `sh -c` takes
      // "serve" as $0 and "--data-dir=x" as $1, which gives the text "serve --data-dir=x" in the
      // started file.
      const std::string startedPath = started.string();
      ::execl("/bin/sh", "sh", script.c_str(), std::to_string(endedPid()).c_str(), staged.c_str(), db.c_str(),
              marker.c_str(), failed.c_str(), log.c_str(), lock.c_str(), tc.systemd ? "systemd" : "exec", "/bin/sh",
              "-c", ("printf '%s' \"$0 $1\" > '" + startedPath + "'").c_str(), "serve", "--data-dir=x",
              static_cast<char*>(nullptr));
      ::_exit(127);
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    // The restarted program runs in the background: give it a moment.
    for (int i = 0; i < 100 && !tc.systemd && !fs::exists(started); ++i) std::this_thread::sleep_for(20ms);

    // The loop above gives up after 100 waits of 20 ms, about two seconds. Under systemd it does
    // not wait at all, since no start is expected.
    if (tc.systemd) {
      EXPECT_FALSE(fs::exists(started));
    } else {
      EXPECT_EQ(ReadFile(started), "serve --data-dir=x");
    }
    EXPECT_FALSE(fs::exists(script)) << "the script deletes itself";
    if (tc.block == Block::None) {
      EXPECT_EQ(ReadFile(db), "restored");
      EXPECT_FALSE(fs::exists(d / "korvel.db-wal")) << "the old log must not replay over the restored file";
      EXPECT_FALSE(fs::exists(d / "korvel.db-shm"));
      EXPECT_FALSE(fs::exists(d / "korvel.db.remplacee"));
      EXPECT_FALSE(fs::exists(staged));
      EXPECT_TRUE(fs::is_regular_file(marker));
      EXPECT_FALSE(fs::exists(failed));
      EXPECT_NE(ReadFile(log).find("restore_helper swapped"), std::string::npos);
    } else {
      EXPECT_EQ(ReadFile(db), "original");
      EXPECT_EQ(ReadFile(d / "korvel.db-wal"), "original log");
      EXPECT_EQ(ReadFile(d / "korvel.db-shm"), "original index");
      // A plain exists check would be true in the Marker cases, where a folder occupies this path,
      // so the test asks for a regular file.
      EXPECT_FALSE(fs::is_regular_file(marker));
      const std::string record = ReadFile(failed);
      // The newlines on both sides require a complete line of its own, not a part of some longer
      // text.
      EXPECT_NE(record.find("\nrollback=ok\n"), std::string::npos) << record;
      EXPECT_FALSE(fs::exists(d / "korvel.db.remplacee-wal"));
      EXPECT_NE(ReadFile(log).find("restore_helper failed"), std::string::npos);
      if (tc.block == Block::Marker) {
        EXPECT_EQ(ReadFile(staged), "restored") << "the upload is put back";
      }
    }
  }
}

TEST(SwapScript, WaitsForTheServerToEnd) {
  TempDir d;
  fs::create_directories(d / "restore-staging");
  d.Write("korvel.db", "original");
  d.Write("restore-staging/1.db", "restored");
  const fs::path script = d / "restore-staging" / "restore-x.sh";
  std::ofstream(script) << restore::SwapScript();
  // A "server" that ends when its pipe is closed.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  pid_t server = ::fork();
  if (server == 0) {
    ::close(fds[1]);
    // The read returns 0 once no process holds the write end any more, which is why this child
    // closes its own copy first.
    char b;
    while (::read(fds[0], &b, 1) > 0) {
    }
    ::_exit(0);
  }
  ::close(fds[0]);
  // This child inherits the write end as well and must close it. Otherwise the helper would wait
  // for the server while the server waited for a pipe the helper keeps open.
  pid_t helper = ::fork();
  if (helper == 0) {
    ::close(fds[1]);
    const std::string p = std::to_string(server);
    ::execl("/bin/sh", "sh", script.c_str(), p.c_str(), (d / "restore-staging/1.db").c_str(), (d / "korvel.db").c_str(),
            (d / "restore-done").c_str(), (d / "restore-staging/restore-failed").c_str(), (d / "log").c_str(),
            (d / "korvel.lock").c_str(), "systemd", "/bin/true", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  // Long enough for a helper that did not wait to have done its swap; a very short pause would let
  // the next check pass without proving anything.
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadFile(d / "korvel.db"), "original") << "nothing moves while the server runs";
  ::close(fds[1]);
  // The server is reaped before the helper is waited for, because a zombie still counts as an
  // existing process and could keep the helper waiting.
  int st = 0;
  ::waitpid(server, &st, 0);
  ASSERT_EQ(::waitpid(helper, &st, 0), helper);
  EXPECT_EQ(ReadFile(d / "korvel.db"), "restored");
}

}  // namespace
}  // namespace korvel::testing
