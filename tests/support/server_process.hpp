#pragma once
// The real korvel binary as a child process, for tests of the whole program.
//
//   ServerProcess srv;                       // serve, fresh data dir, free port
//   ASSERT_TRUE(srv.Start()) << srv.Failure();
//   HttpClient c(srv.BaseURL());  …
//   EXPECT_EQ(srv.Stop(), 0);                // SIGTERM, exit status
//   EXPECT_NE(srv.Stdout().find("server_stopped"), std::string::npos);
//
// The child gets this process's environment without any KORVEL_* variable,
// then KORVEL_DATA_DIR and KORVEL_PORT, then Options::env (nullopt unsets).
// Its stdout and stderr go to files that Stdout()/Stderr() read at any time.
// It is killed when the test process dies.
#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvel::testing {

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

class ServerProcess {
 public:
  struct Options {
    std::vector<std::string> args = {"serve"};
    std::map<std::string, std::optional<std::string>> env;  // applied last
    std::string data_dir;                                   // empty: a fresh temporary folder kept by this object
    int port = 0;                                           // 0: a free port
    bool wait_healthy = true;                               // Start waits for GET /healthz to answer 200
    std::chrono::milliseconds start_timeout{30000};
    std::string binary = KORVEL_BINARY;
  };

  ServerProcess();
  explicit ServerProcess(Options o);
  ~ServerProcess();  // stops the child when still running
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // Starts the child; with wait_healthy, until /healthz answers. On a port
  // taken in the meantime it retries with another free port (when the port
  // was not given). False with Failure() set otherwise.
  bool Start();
  // SIGTERM, then waits up to limit; SIGKILL when it has not ended by then.
  // The exit status, or 128 + signal number when a signal ended it.
  int Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  // Waits for the child to end by itself; nullopt when it still runs after limit.
  std::optional<int> Wait(std::chrono::milliseconds limit);
  // Sends a signal without waiting.
  void Signal(int sig);
  bool Running();
  bool Killed() const { return killed_; }  // Stop had to use SIGKILL

  // Polls stdout until it contains needle; false after limit or when the child ended without it.
  bool WaitForStdout(std::string_view needle, std::chrono::milliseconds limit);

  std::string Stdout() const;
  std::string Stderr() const;
  const std::string& Failure() const { return failure_; }
  int Port() const { return port_; }
  std::string BaseURL() const;  // http://127.0.0.1:<port>
  const std::string& DataDir() const { return data_dir_; }
  pid_t Pid() const { return pid_; }

 private:
  bool startOnce();
  bool reap(bool block);

  Options o_;
  TempDir scratch_;  // output files and the default data dir
  std::string data_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> status_;
  bool killed_ = false;
  std::string failure_;
  int attempt_ = 0;
};

// Runs the binary to completion (no server): exit status and both outputs.
struct ProcessResult {
  int status = -1;
  std::string out;
  std::string err;
};
ProcessResult RunKorvel(const std::vector<std::string>& args,
                        const std::map<std::string, std::optional<std::string>>& env = {},
                        std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace korvel::testing
