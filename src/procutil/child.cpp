/*
 * Runs one long-lived program and follows it from a dedicated thread until it ends. Start launches
 * that thread and blocks until run reports a process id or an error. run then collects standard
 * error, enforces the kill deadline and reaps the program, publishing the result under mu_ and
 * waking the waiters. Signal and InterruptThenKill take the same mutex, so they can't hit a
 * process id that has already been reaped.
 */
#include "procutil/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <algorithm>
#include <future>

#include "procutil/process.hpp"

namespace korvel::procutil {

struct StartReport {
  std::promise<Result<pid_t>> started;
};

namespace {

// si_status holds the exit code after a normal exit and the signal number otherwise: SIGKILL,
// number 9, gives 137.
int exitCode(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return info.si_status;
  return 128 + info.si_status;
}

}  // namespace

std::string LastLines(std::string_view text, size_t n) {
  if (static_cast<size_t>(std::count(text.begin(), text.end(), '\n')) <= n + 1) return std::string(text);
  size_t seen = 0;
  // With n = 2, "a\nb\nc\nd\n" holds four line feeds; the third from the end follows b, so
  // "c\nd\n" is returned.
  for (size_t i = text.size(); i-- > 0;) {
    if (text[i] == '\n' && ++seen == n + 1) return std::string(text.substr(i + 1));
  }
  return std::string(text);
}

Result<std::unique_ptr<Child>> Child::Start(const std::string& program, const std::vector<std::string>& args) {
  std::string path = LookPath(program);
  if (path.empty()) return Errorf("{}: executable file not found in $PATH", program);
  std::vector<std::string> argv;
  argv.push_back(program);
  argv.insert(argv.end(), args.begin(), args.end());
  std::unique_ptr<Child> c(new Child());
  auto report = std::make_shared<StartReport>();
  auto started = report->started.get_future();
  // The thread that forks is the one whose end the kernel ties the child's
  // life to, so it lives exactly as long as the child.
  c->thread_ = std::thread([self = c.get(), path, argv, report]() mutable { self->run(path, argv, report); });
  auto pid = started.get();
  if (!pid) {
    c->thread_.join();
    return pid.error();
  }
  return c;
}

void Child::run(std::string path, std::vector<std::string> argv, std::shared_ptr<StartReport> report) {
  // Built before the fork, as the child of a process with several threads must not allocate; the
  // pointers lead into argv, which stays alive in this frame.
  std::vector<char*> ptrs;
  for (auto& s : argv) ptrs.push_back(s.data());
  ptrs.push_back(nullptr);
  int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  int errPipe[2], execPipe[2];
  if (devnull < 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
    report->started.set_value(Errorf("start {}: {}", argv[0], std::strerror(errno)));
    if (devnull >= 0) ::close(devnull);
    return;
  }
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    report->started.set_value(Errorf("start {}: {}", argv[0], std::strerror(errno)));
    ::close(devnull), ::close(errPipe[0]), ::close(errPipe[1]);
    return;
  }
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::_exit(1);  // the server died before the line above
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaction(sig, &dfl, nullptr);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(errPipe[1], 2);
    // dup3 fails when both descriptors are equal, so a pipe end already at 3 is left there with
    // the close-on-exec flag from pipe2.
    if (execPipe[1] != 3) ::dup3(execPipe[1], 3, O_CLOEXEC);
    if (::close_range(4, ~0U, 0) != 0)
      for (int fd = 4; fd < 4096; ++fd) ::close(fd);
    ::execv(path.c_str(), ptrs.data());
    int e = errno;
    ssize_t ignored = ::write(3, &e, sizeof e);
    (void)ignored;
    ::_exit(127);
  }
  int forkErr = errno;
  ::close(devnull);
  ::close(errPipe[1]);
  ::close(execPipe[1]);
  if (pid < 0) {
    ::close(errPipe[0]);
    ::close(execPipe[0]);
    report->started.set_value(Errorf("start {}: {}", argv[0], std::strerror(forkErr)));
    return;
  }
  ::setpgid(pid, pid);
  int execErr = 0;
  ssize_t n;
  // A successful exec closes the write end and read returns 0; a failed one delivers the errno.
  // The parent's own write end had to be closed above, or the read would never end.
  while ((n = ::read(execPipe[0], &execErr, sizeof execErr)) < 0 && errno == EINTR) {
  }
  ::close(execPipe[0]);
  if (n == static_cast<ssize_t>(sizeof execErr)) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    ::close(errPipe[0]);
    report->started.set_value(Errorf("start {}: {}", argv[0], std::strerror(execErr)));
    return;
  }
  {
    // pid_ is set before the promise, so Signal works as soon as Start returns.
    std::lock_guard l(mu_);
    pid_ = pid;
  }
  report->started.set_value(pid);

  // Read standard error and watch for the end; kill when asked to and the
  // grace period has run out.
  bool open = true;
  char buf[4096];
  for (;;) {
    siginfo_t info{};
    info.si_pid = 0;
    // WNOWAIT leaves the ended child unreaped, so its id stays reserved for the group kill below;
    // si_pid is still 0 when nothing has ended.
    if (::waitid(P_PID, pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid) {
      // Drain what is left, then reap.
      for (;;) {
        struct pollfd p {
          errPipe[0], POLLIN, 0
        };
        // A zero timeout stops the drain once the pipe is empty, even if another process still
        // holds the write end.
        if (!open || ::poll(&p, 1, 0) <= 0 || (n = ::read(errPipe[0], buf, sizeof buf)) <= 0) break;
        std::lock_guard l(mu_);
        tail_.append(buf, static_cast<size_t>(n));
        if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
      }
      // Any other member of the group goes with its leader.
      ::kill(-pid, SIGKILL);
      {
        std::lock_guard l(mu_);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        exited_ = true;
        code_ = exitCode(info);
      }
      cv_.notify_all();
      break;
    }
    {
      std::lock_guard l(mu_);
      if (std::chrono::steady_clock::now() >= kill_at_) ::kill(-pid, SIGKILL);
    }
    struct pollfd p {
      errPipe[0], POLLIN, 0
    };
    // Waking every 100 ms bounds how late an exit or a due kill is noticed; after end of file the
    // sleep takes over, since poll would return at once and spin.
    int r = open ? ::poll(&p, 1, 100) : (::usleep(100000), 0);
    if (r > 0) {
      n = ::read(errPipe[0], buf, sizeof buf);
      if (n > 0) {
        std::lock_guard l(mu_);
        tail_.append(buf, static_cast<size_t>(n));
        if (tail_.size() > kStderrTail) tail_.erase(0, tail_.size() - kStderrTail);
      } else if (n == 0) {
        open = false;
      }
    }
  }
  ::close(errPipe[0]);
}

Child::~Child() {
  Signal(SIGKILL);
  if (thread_.joinable()) thread_.join();
}

void Child::Signal(int sig) {
  std::lock_guard l(mu_);
  if (pid_ > 0 && !exited_) ::kill(-pid_, sig);
}

void Child::InterruptThenKill(std::chrono::milliseconds grace) {
  std::lock_guard l(mu_);
  if (pid_ <= 0 || exited_) return;
  ::kill(-pid_, SIGINT);
  auto at = std::chrono::steady_clock::now() + grace;
  // Only an earlier deadline counts: with 5 s left, a call with a grace of 30 s changes nothing,
  // while one with 2 s brings the kill forward.
  if (at < kill_at_) kill_at_ = at;
}

int Child::Wait() {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return exited_; });
  return code_;
}

bool Child::WaitFor(std::chrono::milliseconds d) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, d, [&] { return exited_; });
}

bool Child::Exited() const {
  std::lock_guard l(mu_);
  return exited_;
}

std::string Child::StderrTail() const {
  std::lock_guard l(mu_);
  return tail_;
}

}  // namespace korvel::procutil
