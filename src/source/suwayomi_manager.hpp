#pragma once
// The Suwayomi server we run ourselves when the owner has none: where it is
// installed, fetching our own copy, and the Java child process.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "source/suwayomi_client.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::procutil {
class Child;
}

namespace korvel::httpclient {
class Client;
}

namespace korvel::source {

struct SuwayomiInstall {
  std::string java_path;
  std::string jar_path;  // empty: no installation known
};

inline constexpr std::string_view kSuwayomiNotFound = "suwayomi: no local installation detected";

// Java system properties that keep Suwayomi's own window, tray and browser away.
extern const std::vector<std::string> kSuwayomiJVMArgs;

// The installations we know of, in the order they are tried: the packaged
// one under /opt with its own Java, then the same jar with Java from PATH.
std::vector<SuwayomiInstall> KnownInstallCandidates();
// KORVEL_SUWAYOMI_JAR (with KORVEL_SUWAYOMI_JAVA, else "java") wins unchecked;
// otherwise the first candidate whose jar and Java both exist.
std::optional<SuwayomiInstall> DetectSuwayomiInstall(
    const std::vector<SuwayomiInstall>& candidates = KnownInstallCandidates());
// Our own copy in <data dir>/vendor/suwayomi: bin/Suwayomi-Server.jar with
// jre/bin/java, or the jar alone when Java is on PATH.
std::optional<SuwayomiInstall> DetectVendoredInstall(const std::filesystem::path& dataDir);

// Where the release archive comes from: build settings, off when either is empty.
struct SuwayomiRelease {
  std::string url;
  std::string sha256;
  static SuwayomiRelease FromBuild();
};

// Downloads, checks and unpacks the release into <data dir>/vendor/suwayomi
// (nothing to do when it is there already).
Result<SuwayomiInstall> ProvisionSuwayomi(const util::Context& ctx, const std::filesystem::path& dataDir,
                                          const httpclient::Client& http, const SuwayomiRelease& release,
                                          const std::shared_ptr<util::Logger>& log);
// Unpacks a ZIP into dest without its top folder. Entries that would land
// outside dest, and link entries, fail the whole extraction; file modes keep
// only the owner/group/other read and execute bits and the owner's write bit.
Result<void> ExtractZipStrippingRoot(const std::filesystem::path& zipPath, const std::filesystem::path& dest);

// The child's clock: how long it may take to answer, to stop.
struct SuwayomiTiming {
  std::chrono::milliseconds ready_limit{45000};
  std::chrono::milliseconds ping_limit{5000};
  std::chrono::milliseconds ready_poll{1000};
  std::chrono::milliseconds kill_grace{8000};
  std::chrono::milliseconds stop_poll{200};
};

class SuwayomiManager {
 public:
  using Timing = SuwayomiTiming;

  SuwayomiManager(SuwayomiInstall install, std::shared_ptr<const SuwayomiClient> client,
                  std::shared_ptr<util::Logger> log, std::string configPath = SuwayomiConfigPath(),
                  SuwayomiTiming timing = SuwayomiTiming());
  ~SuwayomiManager();
  SuwayomiManager(const SuwayomiManager&) = delete;
  SuwayomiManager& operator=(const SuwayomiManager&) = delete;

  const SuwayomiInstall& Install() const { return install_; }
  // A child process handle is held (also after the child ended by itself).
  bool Managed() const;
  // Whether it started a process. Only one start runs at a time, and a child
  // we started that is still alive is waited for rather than doubled.
  Result<bool> EnsureRunning(const util::Context& ctx, const util::Context& appCtx);
  void Stop(std::chrono::milliseconds limit);

 private:
  bool pingWithin(const util::Context& ctx) const;
  void hideUI();
  Result<void> start(const util::Context& appCtx);
  Result<void> waitReady(const util::Context& ctx);

  SuwayomiInstall install_;
  std::shared_ptr<const SuwayomiClient> client_;
  std::shared_ptr<util::Logger> log_;
  std::string config_path_;
  Timing timing_;

  std::timed_mutex start_mu_;  // one EnsureRunning at a time
  mutable std::mutex mu_;      // guards the fields below
  std::shared_ptr<procutil::Child> cmd_;
  std::unique_ptr<util::CancelHook> bound_;  // interrupts the child when the application ends
  std::vector<std::thread> watchers_;
};

}  // namespace korvel::source
