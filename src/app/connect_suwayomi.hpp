#pragma once
// Start-up wiring of Suwayomi: where it is, whether we run it ourselves, the
// first connection attempt (at most 10 seconds), and the background tasks that
// keep trying or fetch our own copy. Start-up never fails because of Suwayomi.
#include <filesystem>
#include <memory>

#include "app/task_group.hpp"
#include "source/suwayomi_gateway.hpp"

namespace korvel::httpclient {
class Client;
}

namespace korvel::app {

inline constexpr std::string_view kDefaultSuwayomiURL = "http://127.0.0.1:4567";

// KORVEL_SUWAYOMI_URL when set, else the default; no trailing "/".
std::string SuwayomiBaseURL();

std::shared_ptr<source::SuwayomiGateway> connectSuwayomi(
    const util::Context& appCtx, const std::shared_ptr<util::Logger>& log,
    const std::shared_ptr<source::Registry>& registry, const std::shared_ptr<repository::SettingsRepository>& settings,
    const std::filesystem::path& dataDir, const std::shared_ptr<const httpclient::Client>& http, TaskGroup& tasks);

}  // namespace korvel::app
