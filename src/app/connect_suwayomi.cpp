/*
 * Builds the Suwayomi gateway at start-up and returns it whether or not a connection was made.
 * connectSuwayomi looks for an installation to manage, starts a background download when there is
 * none and the build names a release, then tries to connect once. If that fails, a second
 * background task keeps trying. The tasks and the caller share one gateway, so a connection made
 * later by a task serves everyone who holds it.
 */
#include "app/connect_suwayomi.hpp"

#include <cstdlib>

#include "httpclient/client.hpp"

namespace korvel::app {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstConnectLimit = 10s;
constexpr auto kRetryEvery = 30s;
constexpr auto kPostProvisionLimit = 90s;

void retrySuwayomiConnect(const util::Context& appCtx, const std::shared_ptr<source::SuwayomiGateway>& gateway,
                          const std::shared_ptr<util::Logger>& log) {
  // Waits before the first try because connectSuwayomi has just failed one. The loop ends at the
  // first success or when Sleep returns false.
  while (appCtx.Sleep(kRetryEvery)) {
    if (gateway->Connect(appCtx.WithTimeout(kFirstConnectLimit), appCtx)) {
      log->Info("suwayomi_reconnected");
      return;
    }
  }
}

void provisionSuwayomiInBackground(const util::Context& appCtx, const std::shared_ptr<source::SuwayomiGateway>& gateway,
                                   const std::filesystem::path& dataDir,
                                   const std::shared_ptr<const httpclient::Client>& http,
                                   const source::SuwayomiRelease& release, const std::shared_ptr<util::Logger>& log) {
  // Clears the flag on every way out of this function, early returns and exceptions included;
  // otherwise the status could show provisioning long after the task ended.
  struct Clear {
    const std::shared_ptr<source::SuwayomiGateway>& g;
    ~Clear() { g->SetProvisioning(false); }
  } clear{gateway};
  auto install = source::ProvisionSuwayomi(appCtx, dataDir, *http, release, log);
  if (!install) {
    log->Warn("suwayomi_provisioning_failed", {{"error", install.error().message}});
    return;
  }
  // This pointer leads to the client inside the gateway but shares ownership of the gateway, so
  // the client stays alive for as long as the pointer is held.
  auto client = std::shared_ptr<const source::SuwayomiClient>(gateway, &gateway->Client());
  gateway->SetManager(std::make_shared<source::SuwayomiManager>(*install, client, log));
  // A freshly fetched server gets 90 seconds instead of 10. A failure is only logged, since the
  // reconnect task, if the first attempt failed, goes on by itself.
  if (auto r = gateway->Connect(appCtx.WithTimeout(kPostProvisionLimit), appCtx); !r) {
    log->Warn("suwayomi_post_provision_connect_failed", {{"error", r.error().message}});
  } else {
    log->Info("suwayomi_provisioning_ready");
  }
}

}  // namespace

std::string SuwayomiBaseURL() {
  const char* v = std::getenv("KORVEL_SUWAYOMI_URL");
  // An empty variable counts as unset.
  std::string url = v && *v ? v : std::string(kDefaultSuwayomiURL);
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

std::shared_ptr<source::SuwayomiGateway> connectSuwayomi(
    const util::Context& appCtx, const std::shared_ptr<util::Logger>& log,
    const std::shared_ptr<source::Registry>& registry, const std::shared_ptr<repository::SettingsRepository>& settings,
    const std::filesystem::path& dataDir, const std::shared_ptr<const httpclient::Client>& http, TaskGroup& tasks) {
  const std::string base = SuwayomiBaseURL();
  auto client = std::make_shared<source::SuwayomiClient>(base, http);
  auto gateway = std::make_shared<source::SuwayomiGateway>(client, registry, settings, log);

  const char* managed = std::getenv("KORVEL_SUWAYOMI_MANAGED");
  // Only the exact value 0 turns management off; an empty value or "false" leaves it on.
  const bool unmanaged = managed && std::string_view(managed) == "0";
  bool installFound = false;
  bool provisioning = false;
  if (unmanaged) {
    log->Info("suwayomi_management_disabled");
  } else {
    auto install = source::DetectSuwayomiInstall();
    if (!install) install = source::DetectVendoredInstall(dataDir);
    if (install) {
      installFound = true;
      gateway->SetManager(std::make_shared<source::SuwayomiManager>(*install, client, log));
    } else {
      auto release = source::SuwayomiRelease::FromBuild();
      if (release.url.empty() || release.sha256.empty()) {
        log->Warn("suwayomi_provisioning_unavailable",
                  {{"detail",
                    "no Suwayomi installation found and this build has no release address and digest to "
                    "fetch one; install Suwayomi-Server or set KORVEL_SUWAYOMI_JAR"}});
      } else {
        provisioning = true;
        // Must be set before the task starts: a task that failed quickly could otherwise clear the
        // flag first and leave it stuck at true.
        gateway->SetProvisioning(true);
        // Captured by value because the task can outlive this call, whose parameters are
        // references.
        tasks.Go("suwayomi_provisioning", [appCtx, gateway, dataDir, http, release, log] {
          provisionSuwayomiInBackground(appCtx, gateway, dataDir, http, release, log);
        });
      }
    }
  }

  if (auto r = gateway->Connect(appCtx.WithTimeout(kFirstConnectLimit), appCtx); !r) {
    // During a download a failed first connection is expected, so it is logged as information, not
    // as a warning.
    if (provisioning && !installFound) {
      log->Info("suwayomi_not_detected_yet",
                {{"detail", "downloading Suwayomi's own release in the background, will connect once ready"}});
    } else {
      log->Warn("suwayomi_unavailable", {{"url", base}, {"error", r.error().message}});
    }
    tasks.Go("suwayomi_reconnect", [appCtx, gateway, log] { retrySuwayomiConnect(appCtx, gateway, log); });
  }
  return gateway;
}

}  // namespace korvel::app
