/*
 * Finds a Suwayomi installation and runs it as a Java child process. EnsureRunning first pings the
 * server, and starts a child only when nothing answers and no earlier child is still alive; it
 * then polls until the server is ready. Each child gets a hook that stops it with the application
 * and a watcher thread that logs how it ended. One mutex lets starts take turns, while a second
 * guards the child, hook and watchers, and is never held while waiting for the process or the
 * network.
 */
#include "source/suwayomi_manager.hpp"

#include <signal.h>

#include <cstdlib>

#include "procutil/child.hpp"
#include "procutil/process.hpp"

namespace korvel::source {

const std::vector<std::string> kSuwayomiJVMArgs = {
    "-Dsuwayomi.tachidesk.config.server.initialOpenInBrowserEnabled=false",
    "-Dsuwayomi.tachidesk.config.server.systemTrayEnabled=false",
    "-Djava.awt.headless=true",
};

namespace {

constexpr std::string_view kOptJar = "/opt/Suwayomi-Server/bin/Suwayomi-Server.jar";
constexpr std::string_view kOptJava = "/opt/Suwayomi-Server/jre/bin/java";

const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// The error_code overload turns a failed lookup, such as an unreadable folder, into false instead
// of an exception.
bool isFile(const std::string& p) {
  std::error_code ec;
  return !p.empty() && std::filesystem::is_regular_file(p, ec);
}

// Whole seconds print without a fraction: 45000 ms gives "45s", 1500 ms gives "1.5s".
std::string formatSeconds(std::chrono::milliseconds d) {
  auto ms = d.count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return fmt::format("{}s", static_cast<double>(ms) / 1000.0);
}

}  // namespace

// Nothing is checked for the /opt paths here; DetectSuwayomiInstall tests that the files exist.
std::vector<SuwayomiInstall> KnownInstallCandidates() {
  std::vector<SuwayomiInstall> out{{std::string(kOptJava), std::string(kOptJar)}};
  if (auto java = procutil::LookPath("java"); !java.empty()) out.push_back({java, std::string(kOptJar)});
  return out;
}

std::optional<SuwayomiInstall> DetectSuwayomiInstall(const std::vector<SuwayomiInstall>& candidates) {
  if (const char* jar = env("KORVEL_SUWAYOMI_JAR")) {
    const char* java = env("KORVEL_SUWAYOMI_JAVA");
    return SuwayomiInstall{java ? java : "java", jar};
  }
  for (const auto& c : candidates) {
    if (isFile(c.jar_path) && isFile(c.java_path)) return c;
  }
  return std::nullopt;
}

std::optional<SuwayomiInstall> DetectVendoredInstall(const std::filesystem::path& dataDir) {
  auto dir = dataDir / "vendor" / "suwayomi";
  auto jar = (dir / "bin" / "Suwayomi-Server.jar").string();
  if (!isFile(jar)) return std::nullopt;
  auto java = (dir / "jre" / "bin" / "java").string();
  if (isFile(java)) return SuwayomiInstall{java, jar};
  if (auto system = procutil::LookPath("java"); !system.empty()) return SuwayomiInstall{system, jar};
  return std::nullopt;
}

SuwayomiManager::SuwayomiManager(SuwayomiInstall install, std::shared_ptr<const SuwayomiClient> client,
                                 std::shared_ptr<util::Logger> log, std::string configPath, Timing timing)
    : install_(std::move(install)),
      client_(std::move(client)),
      log_(log ? std::move(log) : util::Logger::Discard()),
      config_path_(std::move(configPath)),
      timing_(timing) {}

// The kill comes before the joins because each watcher sits in Wait until its child ends. The
// joins cannot be left out: destroying a joinable std::thread terminates the program.
SuwayomiManager::~SuwayomiManager() {
  std::shared_ptr<procutil::Child> child;
  std::vector<std::thread> watchers;
  {
    std::lock_guard l(mu_);
    child = std::move(cmd_);
    bound_.reset();
    watchers.swap(watchers_);
  }
  if (child) child->Signal(SIGKILL);
  for (auto& w : watchers) w.join();
}

bool SuwayomiManager::Managed() const {
  std::lock_guard l(mu_);
  return cmd_ != nullptr;
}

bool SuwayomiManager::pingWithin(const util::Context& ctx) const {
  return client_->Ping(ctx.WithTimeout(timing_.ping_limit)).has_value();
}

// Failing to change the file never stops a start. A missing file is not even logged, as it is
// normal before Suwayomi's first run.
void SuwayomiManager::hideUI() {
  auto changed = HideSuwayomiUI(config_path_);
  if (!changed) {
    if (!changed.error().Is(ErrorKind::NotFound)) {
      log_->Warn("suwayomi_config_rewrite_failed", {{"error", changed.error().message}});
    }
    return;
  }
  if (*changed) log_->Info("suwayomi_ui_disabled_in_config");
}

Result<bool> SuwayomiManager::EnsureRunning(const util::Context& ctx, const util::Context& appCtx) {
  // Concurrent connects (start-up, the retry task, a request) take turns, so
  // none of them starts a second Java while the first is still starting.
  while (!start_mu_.try_lock_for(std::chrono::milliseconds(100))) {
    // Waiting in slices of 100 ms lets a cancelled caller give up soon, however long the start
    // ahead of it takes.
    if (auto e = ctx.Err(); !e) return e.error();
  }
  std::lock_guard held(start_mu_, std::adopt_lock);

  // Also catches a server that came up while this call waited its turn, or one that someone else
  // runs; neither needs a child.
  if (pingWithin(ctx)) return false;
  std::shared_ptr<procutil::Child> current;
  {
    std::lock_guard l(mu_);
    current = cmd_;
  }
  if (current && !current->Exited()) {
    // Ours, alive, not answering yet: wait for it rather than start another.
    TRY(waitReady(ctx));
    return false;
  }
  if (install_.jar_path.empty()) return MakeError(ErrorKind::NotFound, "{}", kSuwayomiNotFound);
  hideUI();
  if (auto r = start(appCtx); !r) return Wrap(r.error(), "start suwayomi process");
  // On a timeout the child is kept, so the next call finds it alive and waits for it again.
  TRY(waitReady(ctx));
  // Suwayomi writes its configuration file during its first start.
  hideUI();
  return true;
}

Result<void> SuwayomiManager::start(const util::Context& appCtx) {
  // The properties must stand before -jar, because Java passes whatever follows the jar to the
  // program itself.
  std::vector<std::string> args = kSuwayomiJVMArgs;
  args.push_back("-jar");
  args.push_back(install_.jar_path);
  auto started = procutil::Child::Start(install_.java_path, args);
  if (!started) return started.error();
  std::shared_ptr<procutil::Child> child = std::move(*started);
  auto grace = timing_.kill_grace;
  // The child and its hook are replaced under one lock, so Stop sees both or neither.
  std::lock_guard l(mu_);
  cmd_ = child;
  // When the application ends: interrupt, then kill after the grace period.
  bound_ = std::make_unique<util::CancelHook>(appCtx, [child, grace] { child->InterruptThenKill(grace); });
  // The thread holds its own references to the child and the log and does not touch the manager,
  // so joining it cannot deadlock on mu_. It leaves cmd_ set, which is why Managed stays true
  // after an exit.
  watchers_.emplace_back([child, log = log_] {
    int code = child->Wait();
    // Codes above 128 are read as 128 plus a signal number: 137 is reported as signal 9, SIGKILL.
    if (code != 0) {
      log->Warn("suwayomi_process_exited", {{"error", code > 128 ? fmt::format("signal: {}", strsignal(code - 128))
                                                                 : fmt::format("exit status {}", code)},
                                            {"stderr_tail", procutil::LastLines(child->StderrTail(), 20)}});
    } else {
      log->Info("suwayomi_process_exited");
    }
  });
  return {};
}

Result<void> SuwayomiManager::waitReady(const util::Context& ctx) {
  auto until = std::chrono::steady_clock::now() + timing_.ready_limit;
  // The limit is checked between pings, so a last ping begun just before it can overrun by up to
  // ping_limit.
  while (std::chrono::steady_clock::now() < until) {
    if (pingWithin(ctx)) return {};
    if (!ctx.Sleep(timing_.ready_poll)) return ctx.Err().error();
  }
  return Errorf("suwayomi did not become ready within {}", formatSeconds(timing_.ready_limit));
}

void SuwayomiManager::Stop(std::chrono::milliseconds limit) {
  std::shared_ptr<procutil::Child> child;
  std::vector<std::thread> watchers;
  {
    std::lock_guard l(mu_);
    child = std::move(cmd_);
    cmd_.reset();
    bound_.reset();
    watchers.swap(watchers_);
  }
  // Without a child of our own there is nothing to stop; a server started elsewhere is left
  // running.
  if (!child) return;
  child->Signal(SIGKILL);
  for (auto& w : watchers) w.join();
  auto until = std::chrono::steady_clock::now() + limit;
  // Pings at least once, even with a limit of zero. An answer after the child is gone means
  // something else serves that address, which ends in the warning.
  do {
    if (!pingWithin(util::Context::Background())) {
      log_->Info("suwayomi_stopped");
      return;
    }
    std::this_thread::sleep_for(timing_.stop_poll);
  } while (std::chrono::steady_clock::now() < until);
  log_->Warn("suwayomi_still_reachable_after_stop");
}

}  // namespace korvel::source
