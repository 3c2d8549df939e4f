#pragma once
// The updater: reads the signed manifest at start and every 6 hours, tells
// whether a newer version exists, and on request downloads the release
// archive, checks its digest, takes the executable out and hands over to a
// helper that swaps it in once the server has ended.
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "restore/manager.hpp"
#include "update/manifest.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::httpclient {
class Client;
}

namespace korvel::update {

inline constexpr const char* kStagingDir = "update-staging";

struct Status {
  std::string current_version;
  std::string channel;
  std::string latest_version;
  bool update_available = false;
  std::string notes;
  bool checking = false;
  bool installing = false;
  std::string last_error;
  // Checks are off (no manifest address or no release key in this build);
  // last_error says why.
  bool disabled = false;
};

// The release key built into this program (hex), empty when it names none.
std::string ReleaseKey();

struct UpdaterOptions {
  std::string manifest_url;  // empty: checks are off
  std::string data_dir;
  std::shared_ptr<util::Logger> log;
  std::function<void()> cancel_self;  // ends the server in its orderly way
  std::string current_version;
  std::string channel;
  std::string public_key;  // hex; empty: checks are off
  // Test setting: http:// addresses on a loopback host are followed too.
  bool allow_loopback_http = false;
  // Tests replace how the running process is described.
  std::function<Result<restore::Relaunch>()> relaunch = restore::CurrentProcess;
};

class Updater {
 public:
  explicit Updater(UpdaterOptions o);
  ~Updater();

  Status GetStatus() const;
  // One manifest check; its outcome lands in the status.
  void CheckNow(const util::Context& ctx);
  // Checks at once, then every interval until ctx ends.
  void RunBackgroundChecks(const util::Context& ctx, std::chrono::milliseconds interval);
  // Download, verify, hand over, stop the server. Errors are English texts.
  Result<void> Install(const util::Context& ctx);

  // Reads and verifies the manifest at the address (its signature at SignatureURL).
  Result<Manifest> FetchManifest(const util::Context& ctx, const std::string& url) const;

 private:
  void setInstallError(const Error& e);
  Result<void> install(const util::Context& ctx, const Manifest& m);
  Result<void> spawnHelper(const std::string& staged);

  UpdaterOptions o_;
  std::unique_ptr<httpclient::Client> http_;
  mutable std::mutex mu_;
  Status status_;
  Manifest manifest_;
};

}  // namespace korvel::update
