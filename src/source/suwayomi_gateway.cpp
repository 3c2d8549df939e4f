/*
 * Connects to a Suwayomi server and keeps the registry in step with the sources it offers and the
 * stored language and adult settings. Connect starts the managed process if there is a manager,
 * checks that the server answers, then runs RefreshSources, which does the filtering and
 * registering. Changing a setting or an extension leads back to RefreshSources. The mutex covers
 * the manager pointer, the two flags and the list of registered ids, and is released before any
 * call to the server or the registry.
 */
#include "source/suwayomi_gateway.hpp"

#include <algorithm>
#include <set>

#include "repository/settings_repository.hpp"

namespace korvel::source {

namespace keys = repository::settings;

// Comparison is by the whole code: with {"en"} enabled, both "en-US" and "all" are refused.
bool LanguageAccepted(const std::vector<std::string>& enabled, const std::string& lang) {
  return enabled.empty() || std::find(enabled.begin(), enabled.end(), lang) != enabled.end();
}

SuwayomiGateway::SuwayomiGateway(std::shared_ptr<const SuwayomiClient> client, std::shared_ptr<Registry> registry,
                                 std::shared_ptr<repository::SettingsRepository> settings,
                                 std::shared_ptr<util::Logger> log)
    : client_(std::move(client)),
      registry_(std::move(registry)),
      settings_(std::move(settings)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

void SuwayomiGateway::SetManager(std::shared_ptr<SuwayomiManager> manager) {
  std::lock_guard l(mu_);
  manager_ = std::move(manager);
}

// Hands out a shared pointer, so a caller can go on using the manager without the lock even if
// SetManager replaces it meanwhile.
std::shared_ptr<SuwayomiManager> SuwayomiGateway::Manager() const {
  std::lock_guard l(mu_);
  return manager_;
}

void SuwayomiGateway::StopManagedSuwayomi(std::chrono::milliseconds limit) {
  if (auto m = Manager()) m->Stop(limit);
}

void SuwayomiGateway::SetProvisioning(bool v) {
  std::lock_guard l(mu_);
  provisioning_ = v;
}

bool SuwayomiGateway::EverConnected() const {
  std::lock_guard l(mu_);
  return ever_connected_;
}

Result<void> SuwayomiGateway::Connect(const util::Context& ctx, const util::Context& appCtx) {
  if (auto m = Manager()) {
    bool started = TRY(m->EnsureRunning(ctx, appCtx));
    if (started) log_->Info("suwayomi_process_started");
  }
  TRY(client_->Ping(ctx));
  // Both UI settings are best effort: the server is usable without them, so a failure is logged
  // and connecting goes on.
  if (auto r = client_->DisableAutoOpenBrowser(ctx); !r) {
    log_->Warn("suwayomi_disable_auto_open_browser_failed", {{"error", r.error().message}});
  }
  if (auto r = client_->DisableSystemTray(ctx); !r) {
    log_->Warn("suwayomi_disable_system_tray_failed", {{"error", r.error().message}});
  }
  {
    // Set before the refresh, so if that fails, a later settings change still tries RefreshSources
    // again.
    std::lock_guard l(mu_);
    ever_connected_ = true;
  }
  return RefreshSources(ctx);
}

Result<void> SuwayomiGateway::RefreshSources(const util::Context& ctx) {
  // Settings and providers are all read before the registry is touched, so a failure here leaves
  // the earlier registrations as they were.
  bool adult = TRY(ShowAdultContent(ctx));
  auto languages = TRY(EnabledLanguages(ctx));
  auto providers = TRY(DiscoverSuwayomiProviders(ctx, client_));

  std::vector<std::string> ids;
  for (const auto& p : providers) {
    if (p->IsNsfw() && !adult) continue;
    if (!LanguageAccepted(languages, p->Language())) continue;
    registry_->Register(p);
    ids.push_back(p->ID());
  }
  std::vector<std::string> previous;
  {
    // Swaps in the new ids and takes the old ones in one step; the local copy is still needed for
    // the comparison below.
    std::lock_guard l(mu_);
    previous = std::exchange(registered_ids_, ids);
  }
  // Drops only what this gateway registered before and no longer wants: with a, b before and b, c
  // now, a is unregistered. Doing this after registering means b is never missing in between.
  for (const auto& id : previous) {
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) registry_->Unregister(id);
  }
  log_->Info("suwayomi_sources_registered",
             {{"count", std::to_string(ids.size())}, {"adult_filter_active", adult ? "false" : "true"}});
  return {};
}

SuwayomiStatus SuwayomiGateway::Status(const util::Context& ctx) {
  std::shared_ptr<SuwayomiManager> manager;
  SuwayomiStatus s;
  {
    // Copies what is needed and lets go of the lock, since the ping below can wait on the network.
    std::lock_guard l(mu_);
    manager = manager_;
    s.provisioning = provisioning_;
  }
  s.installed = manager != nullptr;
  auto version = client_->Ping(ctx);
  // Without an answer, managed stays false even when a child process is held, as during a slow
  // start.
  if (!version) return s;
  s.reachable = true;
  s.version = *version;
  s.managed = manager && manager->Managed();
  return s;
}

Result<ExtensionList> SuwayomiGateway::ListExtensions(const util::Context& ctx, bool includeAdult) {
  TRY(client_->EnsureKeiyoushiRepo(ctx));
  auto extensions = TRY(client_->Extensions(ctx));
  // An empty list may mean the catalogue was never downloaded, so it is fetched once and read
  // again. A failed fetch is only logged, and the caller gets an empty list.
  if (extensions.empty()) {
    auto fetched = client_->FetchExtensions(ctx);
    if (!fetched) {
      log_->Warn("suwayomi_catalogue_fetch_failed", {{"error", fetched.error().message}});
    } else if (*fetched > 0) {
      log_->Info("suwayomi_catalogue_fetched", {{"extensions", std::to_string(*fetched)}});
      extensions = TRY(client_->Extensions(ctx));
    }
  }
  auto languages = TRY(EnabledLanguages(ctx));
  ExtensionList out;
  std::set<std::string> available;
  for (const auto& e : extensions) {
    // Collected before the filter, so languages that are switched off can still be offered for
    // choosing.
    available.insert(e.lang);
    if ((e.is_nsfw && !includeAdult) || !LanguageAccepted(languages, e.lang)) continue;
    out.extensions.push_back({e.pkg_name, e.name, e.lang, e.version_name, e.icon_url, e.is_nsfw, e.is_installed,
                              e.is_obsolete, e.has_update});
  }
  out.available_languages.assign(available.begin(), available.end());
  return out;
}

Result<void> SuwayomiGateway::SetEnabledLanguages(const util::Context& ctx, const std::vector<std::string>& languages) {
  TRY(settings_->SetStringSlice(ctx, keys::kEnabledLanguages, languages));
  // Before the first connection the stored value is enough, because Connect reads it when it
  // refreshes. After that, a refresh error is returned although the setting has already been
  // saved.
  if (!EverConnected()) return {};
  return RefreshSources(ctx);
}

Result<void> SuwayomiGateway::SetShowAdultContent(const util::Context& ctx, bool show) {
  TRY(settings_->SetBool(ctx, keys::kShowAdultContent, show));
  if (!EverConnected()) return {};
  return RefreshSources(ctx);
}

Result<void> SuwayomiGateway::InstallExtension(const util::Context& ctx, const std::string& pkg) {
  TRY(client_->InstallExtension(ctx, pkg));
  // The extension is installed by now, so a failed refresh must not make the installation look
  // failed.
  if (auto r = RefreshSources(ctx); !r) {
    log_->Warn("suwayomi_refresh_after_install_failed", {{"pkg", pkg}, {"error", r.error().message}});
  }
  return {};
}

Result<void> SuwayomiGateway::UninstallExtension(const util::Context& ctx, const std::string& pkg) {
  TRY(client_->UninstallExtension(ctx, pkg));
  if (auto r = RefreshSources(ctx); !r) {
    log_->Warn("suwayomi_refresh_after_uninstall_failed", {{"pkg", pkg}, {"error", r.error().message}});
  }
  return {};
}

Result<bool> SuwayomiGateway::ShowAdultContent(const util::Context& ctx) {
  return settings_->GetBool(ctx, keys::kShowAdultContent, keys::kShowAdultContentDefault);
}

Result<std::vector<std::string>> SuwayomiGateway::EnabledLanguages(const util::Context& ctx) {
  return settings_->GetStringSlice(ctx, keys::kEnabledLanguages, keys::kEnabledLanguagesDefault);
}

// Hidden ids and source order are only stored and read here; RefreshSources does not consult them
// when registering.
Result<std::vector<std::string>> SuwayomiGateway::HiddenSources(const util::Context& ctx) {
  return settings_->GetStringSlice(ctx, keys::kHiddenSources, {});
}

Result<std::vector<std::string>> SuwayomiGateway::SourceOrder(const util::Context& ctx) {
  return settings_->GetStringSlice(ctx, keys::kSourceOrder, {});
}

Result<void> SuwayomiGateway::SetHiddenSources(const util::Context& ctx, const std::vector<std::string>& ids) {
  return settings_->SetStringSlice(ctx, keys::kHiddenSources, ids);
}

Result<void> SuwayomiGateway::SetSourceOrder(const util::Context& ctx, const std::vector<std::string>& ids) {
  return settings_->SetStringSlice(ctx, keys::kSourceOrder, ids);
}

// Asks the server anew and skips both filters, leaving the registry unchanged.
Result<std::vector<std::shared_ptr<SuwayomiSourceProvider>>> SuwayomiGateway::AllInstalledSources(
    const util::Context& ctx) {
  return DiscoverSuwayomiProviders(ctx, client_);
}

}  // namespace korvel::source
