#pragma once
// A long-running child program the server owns (the managed Suwayomi): it
// runs in its own process group, its standard error is kept as a bounded
// tail, and it never outlives the server — not even a server killed outright,
// since the child is asked by the kernel to die with the thread that started it.
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "util/result.hpp"

namespace korvel::procutil {

class Child {
 public:
  // How much of the standard error is kept: all a crash report needs.
  static constexpr size_t kStderrTail = 64 * 1024;

  // Starts program (looked up on PATH unless it holds "/") with args; standard
  // input and output are /dev/null.
  static Result<std::unique_ptr<Child>> Start(const std::string& program, const std::vector<std::string>& args);
  // Kills what is left of the group and waits for it.
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t Pid() const { return pid_; }
  // Signals the whole group while the child has not been reaped.
  void Signal(int sig);
  // SIGINT now, SIGKILL when still running after grace.
  void InterruptThenKill(std::chrono::milliseconds grace);
  // Blocks until the child has ended; its exit code (128 + signal when killed).
  int Wait();
  // Waits up to d; whether it has ended.
  bool WaitFor(std::chrono::milliseconds d);
  bool Exited() const;
  std::string StderrTail() const;

 private:
  Child() = default;
  void run(std::string path, std::vector<std::string> argv, std::shared_ptr<struct StartReport> report);

  mutable std::mutex mu_;
  std::condition_variable cv_;
  pid_t pid_ = -1;
  bool exited_ = false;
  int code_ = -1;
  std::string tail_;
  std::chrono::steady_clock::time_point kill_at_ = std::chrono::steady_clock::time_point::max();
  std::thread thread_;
};

// The end of a program's output: what follows the (n+1)-th line feed counted
// from the end, or all of it when it holds n+1 line feeds or fewer.
std::string LastLines(std::string_view text, size_t n);

}  // namespace korvel::procutil
