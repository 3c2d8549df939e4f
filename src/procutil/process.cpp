#include "procutil/process.hpp"
#include "procutil/child_setup.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

namespace korvel::procutil {

namespace {

Error sysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// Closes a descriptor once, on every way out.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

bool isExecutableFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
}

// argv for execv, built before fork: nothing may allocate in the child.
struct Argv {
  std::vector<std::string> store;
  std::vector<char*> ptrs;
  Argv(const std::string& program, const std::vector<std::string>& args) {
    store.reserve(args.size() + 1);
    store.push_back(program);
    store.insert(store.end(), args.begin(), args.end());
    for (auto& s : store) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
};

}  // namespace

// In the child, between fork and exec: only async-signal-safe calls. The
// server blocks SIGINT/SIGTERM in every thread and may ignore SIGPIPE; both
// survive exec, so the program would not die when asked to.
void ResetSignalsInChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGCHLD, SIGHUP}) sigaction(sig, &dfl, nullptr);
}

// Standard descriptors in place, errFd moved to 3 (closed by exec), every
// other inherited descriptor closed: listening sockets and database files
// must not stay open in a program that outlives the server.
void ArrangeDescriptorsInChild(int in, int out, int err, int errFd) {
  ::dup2(in, 0);
  ::dup2(out, 1);
  ::dup2(err, 2);
  if (errFd != 3) ::dup3(errFd, 3, O_CLOEXEC);
  if (::close_range(4, ~0U, 0) != 0)
    for (int fd = 4; fd < 4096; ++fd) ::close(fd);
}

[[noreturn]] void ExecOrReportInChild(const char* path, char* const* argv) {
  ::execv(path, argv);
  int e = errno;
  ssize_t ignored = ::write(3, &e, sizeof e);
  (void)ignored;
  ::_exit(127);
}

namespace {

// Reads the errno the child reports when exec failed; 0 when exec succeeded
// (the descriptor closed without a word).
int readExecError(int fd) {
  int e = 0;
  for (;;) {
    ssize_t n = ::read(fd, &e, sizeof e);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof e) ? e : 0;
  }
}

int statusCode(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The child's process group is killed at most until its leader is reaped
// (after that the id may belong to someone else).
struct KillState {
  std::mutex mu;
  pid_t pgid;
  bool reaped = false;
  explicit KillState(pid_t p) : pgid(p) {}
  void Kill() {
    std::lock_guard l(mu);
    if (!reaped) ::kill(-pgid, SIGKILL);
  }
  void MarkReaped() {
    std::lock_guard l(mu);
    reaped = true;
  }
};

}  // namespace

std::string LookPath(std::string_view name) {
  if (name.empty()) return {};
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    return isExecutableFile(p) ? p : std::string();
  }
  const char* env = std::getenv("PATH");
  std::string_view path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    auto colon = path.find(':');
    std::string_view dir = path.substr(0, colon);
    // An empty entry would mean the working directory: never look there.
    if (!dir.empty()) {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (isExecutableFile(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    path.remove_prefix(colon + 1);
  }
  return {};
}

Result<RunResult> Run(const util::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts) {
  if (auto e = ctx.Err(); !e) return tl::make_unexpected(e.error());
  const std::string path = LookPath(program);
  if (path.empty()) return Errorf("{}: executable file not found in $PATH", program);
  Argv argv(program, args);

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) return sysError("open /dev/null", errno);
  int outPipe[2], errPipe[2];
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Fd outR(outPipe[0]), outW(outPipe[1]);
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Fd errR(errPipe[0]), errW(errPipe[1]);
  Fd stderrR, stderrW;
  if (opts.keep_stderr > 0) {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return sysError("pipe", errno);
    stderrR.fd = p[0];
    stderrW.fd = p[1];
  }

  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork", errno);
  if (pid == 0) {
    ::setpgid(0, 0);
    ResetSignalsInChild();
    ArrangeDescriptorsInChild(devnull.fd, outW.fd, stderrW.fd >= 0 ? stderrW.fd : devnull.fd, errW.fd);
    ExecOrReportInChild(path.c_str(), argv.ptrs.data());
  }
  ::setpgid(pid, pid);  // also here, so the group exists whichever runs first
  outW.reset();
  errW.reset();
  stderrW.reset();
  if (int e = readExecError(errR.fd); e != 0) {
    int st = 0;
    while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
    }
    return sysError(fmt::format("start {}", program), e);
  }

  auto killer = std::make_shared<KillState>(pid);
  util::CancelHook hook(ctx, [killer] { killer->Kill(); });

  RunResult res;
  char buf[4096];
  // Both outputs are drained together: a program filling one pipe while we
  // wait on the other would never end.
  pollfd fds[2] = {{outR.fd, POLLIN, 0}, {stderrR.fd, POLLIN, 0}};
  std::string* sinks[2] = {&res.output, &res.errors};
  const size_t limits[2] = {kMaxOutput, opts.keep_stderr};
  while (fds[0].fd >= 0 || fds[1].fd >= 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i].fd = -1;  // poll skips negative descriptors
        continue;
      }
      size_t room = limits[i] - sinks[i]->size();
      sinks[i]->append(buf, std::min(room, static_cast<size_t>(n)));
    }
  }
  // Wait for the end without reaping, so a cancel racing with it still
  // names our group; then reap.
  siginfo_t info{};
  while (::waitid(P_PID, pid, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  killer->MarkReaped();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (auto e = ctx.Err(); !e) return tl::make_unexpected(e.error());
  res.exit_code = statusCode(status);
  return res;
}

Result<void> Start(const std::string& program, const std::vector<std::string>& args) {
  const std::string path = LookPath(program);
  if (path.empty()) return Errorf("{}: executable file not found in $PATH", program);
  Argv argv(program, args);

  Fd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devnull.fd < 0) return sysError("open /dev/null", errno);
  int errPipe[2];
  if (::pipe2(errPipe, O_CLOEXEC) != 0) return sysError("pipe", errno);
  Fd errR(errPipe[0]), errW(errPipe[1]);

  // Double fork: the program is re-parented to init, which reaps it, so the
  // server neither waits for it nor leaves a zombie behind.
  pid_t pid = ::fork();
  if (pid < 0) return sysError("fork", errno);
  if (pid == 0) {
    ::setsid();
    pid_t grandchild = ::fork();
    if (grandchild < 0) {
      int e = errno;
      ssize_t ignored = ::write(errW.fd, &e, sizeof e);
      (void)ignored;
      ::_exit(1);
    }
    if (grandchild > 0) ::_exit(0);
    ResetSignalsInChild();
    ArrangeDescriptorsInChild(devnull.fd, devnull.fd, devnull.fd, errW.fd);
    ExecOrReportInChild(path.c_str(), argv.ptrs.data());
  }
  errW.reset();
  int st = 0;
  while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
  }
  if (int e = readExecError(errR.fd); e != 0) return sysError(fmt::format("start {}", program), e);
  return {};
}

}  // namespace korvel::procutil
