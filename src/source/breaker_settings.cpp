#include "source/breaker_settings.hpp"

#include <mutex>

#include "repository/settings_repository.hpp"
#include "util/log.hpp"

namespace korvel::source {

void RestoreBreaker(const util::Context& ctx, std::shared_ptr<repository::SettingsRepository> settings,
                    const std::shared_ptr<Breaker>& breaker, std::shared_ptr<util::Logger> log) {
  if (!breaker || !settings) return;
  if (!log) log = util::Logger::Discard();
  if (auto saved = settings->GetString(ctx, repository::settings::kBreakerState, ""); saved && !saved->empty())
    breaker->ImportJSON(*saved);

  // Exporting and writing under one lock keeps the saves in the order of
  // their snapshots: two changes recorded at once cannot leave the older
  // snapshot as the stored one. The callback lives in the breaker, so it
  // holds it weakly.
  auto saving = std::make_shared<std::mutex>();
  std::weak_ptr<Breaker> weak = breaker;
  breaker->SetOnChange([ctx, settings, log, saving, weak] {
    auto b = weak.lock();
    if (!b) return;
    std::lock_guard l(*saving);
    if (auto r = settings->SetString(ctx, repository::settings::kBreakerState, b->ExportJSON()); !r)
      log->Warn("breaker_state_persist_failed", {{"error", r.error().message}});
  });
}

}  // namespace korvel::source
