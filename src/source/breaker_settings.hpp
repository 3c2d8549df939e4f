#pragma once
// The breaker's memory across restarts: restored from the settings table at
// start, written back after every change.
#include <memory>

#include "source/breaker.hpp"
#include "util/context.hpp"

namespace korvel::repository {
class SettingsRepository;
}
namespace korvel::util {
class Logger;
}

namespace korvel::source {

// Imports the breaker_state setting when it reads without error and is not
// empty, then sets the breaker's change callback to save ExportJSON() there
// (a failed save logs "breaker_state_persist_failed" and is otherwise
// ignored). Saves run under ctx: once it has ended (the server stopping, when
// cancelled searches would record failures of every source) they fail and
// are not stored.
void RestoreBreaker(const util::Context& ctx, std::shared_ptr<repository::SettingsRepository> settings,
                    const std::shared_ptr<Breaker>& breaker, std::shared_ptr<util::Logger> log);

}  // namespace korvel::source
