/*
 * Runs the korvel binary as a child process and follows it from fork to exit. Start picks a port,
 * builds the environment, forks with the output going to files and polls /healthz. Stop, Wait and
 * Running all learn of the exit through reap, which stores the decoded status. A positive pid_
 * with an empty status_ means a child not yet reaped, and signals are sent only in that state.
 */
#include "support/server_process.hpp"

#include <random>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>

#include <curl/curl.h>

extern char** environ;

namespace korvel::testing {

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using EnvMap = std::map<std::string, std::optional<std::string>>;

// Same convention as a shell: exit code 3 gives 3, death by SIGKILL (9) gives 128 + 9 = 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

// This process's environment without KORVEL_*, then the overrides.
std::vector<std::string> childEnv(const EnvMap& overrides) {
  std::map<std::string, std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view kv(*e);
    // The first '=' ends the key, so a value may contain more of them.
    auto eq = kv.find('=');
    if (eq == std::string_view::npos) continue;
    std::string key(kv.substr(0, eq));
    if (key.starts_with("KORVEL_")) continue;
    env[key] = std::string(kv.substr(eq + 1));
  }
  for (const auto& [k, v] : overrides) {
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// fork + exec with stdout/stderr sent to files. Everything the child needs is
// prepared before fork: only async-signal-safe calls happen in between.
pid_t spawn(const std::string& binary, const std::vector<std::string>& args, const std::vector<std::string>& env,
            const std::string& outPath, const std::string& errPath, std::string& failure) {
  int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int err = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (out < 0 || err < 0 || devnull < 0) {
    failure = "open output files";
    for (int fd : {out, err, devnull})
      if (fd >= 0) ::close(fd);
    return -1;
  }
  // Both arrays borrow the strings of the parameters, which live until this function returns;
  // execve needs a null pointer at the end of each.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(binary.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t parent = getpid();

  pid_t pid = fork();
  if (pid == 0) {
    // Linux sends this signal when the thread that called fork ends, so start the child from a
    // thread that outlives it.
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (getppid() != parent) _exit(127);  // the parent died before prctl took effect
    // Blocked and ignored signals survive execve. Without this reset the child could inherit a
    // state in which the SIGTERM from Stop has no effect.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    // The copies made by dup2 lack close-on-exec, so 0, 1 and 2 stay open across execve while the
    // originals close.
    dup2(devnull, 0);
    dup2(out, 1);
    dup2(err, 2);
    execve(binary.c_str(), argv.data(), envp.data());
    // Reached only when execve fails. _exit skips the exit handlers and stdio buffers copied from
    // the parent; the parent sees status 127.
    _exit(127);
  }
  ::close(out);
  ::close(err);
  ::close(devnull);
  if (pid < 0) failure = "fork failed";
  return pid;
}

size_t discard(char*, size_t size, size_t n, void*) { return size * n; }

// Gives 0 for any transport failure, such as a refused connection while the child is still
// starting, so the caller can just poll again.
long healthStatus(const std::string& url) {
  CURL* c = curl_easy_init();
  if (!c) return 0;
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 2000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // Ignores proxy settings from the environment, which could divert a loopback request.
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  long code = 0;
  if (curl_easy_perform(c) == CURLE_OK) curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(c);
  return code;
}

}  // namespace

// Tests random ports by binding each on loopback, and gives up after 200 draws. The socket is
// closed again, so the caller gets a number and not a reservation.
int FreePort() {
  // Below the kernel's ephemeral range (32768 and up): ports handed out for
  // port 0 and for outgoing connections of other tests never land here, so a
  // port found free stays free until the test uses it.
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> pick(20000, 32000);
  for (int attempt = 0; attempt < 200; ++attempt) {
    int port = pick(rng);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free port between 20000 and 32000");
}

ServerProcess::ServerProcess() : ServerProcess(Options{}) {}

ServerProcess::ServerProcess(Options o) : o_(std::move(o)) {
  // scratch_ is a member and already exists here, so the default folder can lie inside it. A
  // data_dir given by the test lies outside and is not removed.
  data_dir_ = o_.data_dir.empty() ? (scratch_.Path() / "data").string() : o_.data_dir;
}

ServerProcess::~ServerProcess() {
  if (pid_ > 0 && !status_) Stop(10s);
}

std::string ServerProcess::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

std::string ServerProcess::Stdout() const { return ReadFile(scratch_.Path() / "stdout.txt"); }
std::string ServerProcess::Stderr() const { return ReadFile(scratch_.Path() / "stderr.txt"); }

// True means there is nothing left to wait for, also when no child was ever started. waitpid can
// collect a child only once, hence the early return when status_ is set.
bool ServerProcess::reap(bool block) {
  if (pid_ <= 0 || status_) return true;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
  if (r == pid_) {
    status_ = decodeStatus(st);
    return true;
  }
  return false;
}

bool ServerProcess::Running() { return pid_ > 0 && !reap(false); }

bool ServerProcess::Start() {
  for (attempt_ = 0; attempt_ < 3; ++attempt_) {
    if (startOnce()) return true;
    // A retry needs all three: a port chosen here, a child that has ended, and "listen:" in its
    // stdout. Any other failure would probably repeat, so it is reported at once.
    bool portRace = o_.port == 0 && status_ && Stdout().find("listen:") != std::string::npos;
    if (!portRace) return false;
  }
  return false;
}

bool ServerProcess::startOnce() {
  failure_.clear();
  status_.reset();
  killed_ = false;
  port_ = o_.port ? o_.port : FreePort();
  EnvMap env = {{"KORVEL_DATA_DIR", data_dir_}, {"KORVEL_PORT", std::to_string(port_)}};
  // Assigned last, so the test's entries replace the two defaults; a nullopt passes through and
  // makes childEnv drop the variable.
  for (const auto& [k, v] : o_.env) env[k] = v;
  pid_ = spawn(o_.binary, o_.args, childEnv(env), (scratch_.Path() / "stdout.txt").string(),
               (scratch_.Path() / "stderr.txt").string(), failure_);
  if (pid_ < 0) return false;
  if (!o_.wait_healthy) return true;

  auto deadline = Clock::now() + o_.start_timeout;
  const std::string url = BaseURL() + "/healthz";
  while (Clock::now() < deadline) {
    // Running() turns false only after reap has filled status_, which makes the dereference below
    // valid.
    if (!Running()) {
      failure_ = "korvel exited with status " + std::to_string(*status_) + " before answering /healthz\nstdout:\n" +
                 Stdout() + "stderr:\n" + Stderr();
      return false;
    }
    if (healthStatus(url) == 200) return true;
    std::this_thread::sleep_for(50ms);
  }
  // Composed before Stop, so the message shows the output up to the timeout and not what the
  // shutdown adds.
  failure_ = "korvel did not answer /healthz in time\nstdout:\n" + Stdout() + "stderr:\n" + Stderr();
  Stop(5s);
  return false;
}

void ServerProcess::Signal(int sig) {
  if (Running()) ::kill(pid_, sig);
}

// Polls every 10 ms because waitpid has no time limit of its own. A child that has already been
// reaped gives its stored status at once.
std::optional<int> ServerProcess::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return std::nullopt;
  auto deadline = Clock::now() + limit;
  while (!reap(false)) {
    if (Clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
  return status_;
}

// Without a child the result is -1. Calling it again sends no signal and returns the stored
// status.
int ServerProcess::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    ::kill(pid_, SIGTERM);
    if (!Wait(limit)) {
      killed_ = true;
      ::kill(pid_, SIGKILL);
      // Blocking is fine here, as SIGKILL cannot be caught or ignored.
      reap(true);
    }
  }
  return *status_;
}

bool ServerProcess::WaitForStdout(std::string_view needle, std::chrono::milliseconds limit) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    if (Stdout().find(needle) != std::string::npos) return true;
    // Reads once more after the exit: the child may have written needle between the first read and
    // its end.
    if (!Running()) return Stdout().find(needle) != std::string::npos;
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(20ms);
  }
}

ProcessResult RunKorvel(const std::vector<std::string>& args, const EnvMap& env, std::chrono::milliseconds limit) {
  ServerProcess::Options o;
  o.args = args;
  o.env = env;
  // Lets Start return right after the fork, since a command that just runs and exits never answers
  // /healthz.
  o.wait_healthy = false;
  ServerProcess p(o);
  ProcessResult r;
  if (!p.Start()) {
    r.err = p.Failure();
    return r;
  }
  auto st = p.Wait(limit);
  // A child still running after limit is stopped, and the status then tells how that ended, e.g.
  // 143 (128 + 15) when SIGTERM killed it.
  r.status = st ? *st : p.Stop(5s);
  r.out = p.Stdout();
  r.err = p.Stderr();
  return r;
}

}  // namespace korvel::testing
