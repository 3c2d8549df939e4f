#pragma once
// The one way in to everything Suwayomi: connecting (and starting our own
// copy when we manage it), keeping its sources registered as providers from
// the owner's language and adult-content settings, status and extensions.
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "source/registry.hpp"
#include "source/suwayomi_client.hpp"
#include "source/suwayomi_manager.hpp"
#include "source/suwayomi_provider.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class SettingsRepository;
}

namespace korvel::source {

struct SuwayomiStatus {
  bool reachable = false;
  bool managed = false;
  std::string version;  // empty when unreachable
  bool installed = false;
  bool provisioning = false;
};

struct Extension {
  std::string pkg_name;
  std::string name;
  std::string lang;
  std::string version_name;
  std::string icon_url;
  bool is_nsfw = false;
  bool is_installed = false;
  bool is_obsolete = false;
  bool has_update = false;
};

struct ExtensionList {
  std::vector<Extension> extensions;
  std::vector<std::string> available_languages;  // sorted, no duplicates
};

class SuwayomiGateway {
 public:
  SuwayomiGateway(std::shared_ptr<const SuwayomiClient> client, std::shared_ptr<Registry> registry,
                  std::shared_ptr<repository::SettingsRepository> settings, std::shared_ptr<util::Logger> log);

  const SuwayomiClient& Client() const { return *client_; }

  void SetManager(std::shared_ptr<SuwayomiManager> manager);
  std::shared_ptr<SuwayomiManager> Manager() const;
  void StopManagedSuwayomi(std::chrono::milliseconds limit);
  void SetProvisioning(bool v);
  bool EverConnected() const;

  // ctx bounds this attempt; appCtx is what a started process is bound to.
  Result<void> Connect(const util::Context& ctx, const util::Context& appCtx);
  Result<void> RefreshSources(const util::Context& ctx);
  SuwayomiStatus Status(const util::Context& ctx);
  Result<ExtensionList> ListExtensions(const util::Context& ctx, bool includeAdult);
  Result<void> SetEnabledLanguages(const util::Context& ctx, const std::vector<std::string>& languages);
  Result<void> SetShowAdultContent(const util::Context& ctx, bool show);
  Result<void> InstallExtension(const util::Context& ctx, const std::string& pkg);
  Result<void> UninstallExtension(const util::Context& ctx, const std::string& pkg);

  Result<bool> ShowAdultContent(const util::Context& ctx);
  Result<std::vector<std::string>> EnabledLanguages(const util::Context& ctx);
  Result<std::vector<std::string>> HiddenSources(const util::Context& ctx);
  Result<std::vector<std::string>> SourceOrder(const util::Context& ctx);
  Result<void> SetHiddenSources(const util::Context& ctx, const std::vector<std::string>& ids);
  Result<void> SetSourceOrder(const util::Context& ctx, const std::vector<std::string>& ids);
  // Every source Suwayomi has, registered or not.
  Result<std::vector<std::shared_ptr<SuwayomiSourceProvider>>> AllInstalledSources(const util::Context& ctx);

 private:
  std::shared_ptr<const SuwayomiClient> client_;
  std::shared_ptr<Registry> registry_;
  std::shared_ptr<repository::SettingsRepository> settings_;
  std::shared_ptr<util::Logger> log_;

  mutable std::mutex mu_;
  std::shared_ptr<SuwayomiManager> manager_;
  std::vector<std::string> registered_ids_;
  bool ever_connected_ = false;
  bool provisioning_ = false;
};

// An empty list accepts every language; otherwise exact codes ("all" is a code).
bool LanguageAccepted(const std::vector<std::string>& enabled, const std::string& lang);

}  // namespace korvel::source
