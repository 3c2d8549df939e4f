#pragma once
// The assembled server: builds every part in a fixed order, serves until the
// context is cancelled, then shuts down in a fixed order.
#include <functional>
#include <memory>
#include <string>

#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::auth {
class Manager;
}
namespace korvel::repository {
class MangaRepository;
class DownloadJobRepository;
class FollowRepository;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
}
namespace korvel::update {
class Updater;
}

namespace korvel::app {

using UpdaterHook = std::function<void(std::shared_ptr<update::Updater>)>;
using AuthHook = std::function<void(std::shared_ptr<auth::Manager>)>;

// Serves until ctx is cancelled (or the application context is cancelled from
// inside, by a restore or an update), then stops everything and returns
// nothing. Returns an error when start-up fails or listening fails ("listen: …").
// showPrettyQR: console mode, print the pairing link as a QR code.
// onUpdater / onAuth: optional, each called once before the listener starts.
Result<void> runServer(util::Context ctx, std::shared_ptr<util::Logger> log, bool showPrettyQR, UpdaterHook onUpdater,
                       AuthHook onAuth);

// "http://127.0.0.1:<port>", followed by "/pair?t=<token>&auto=1" when authFor
// yields a manager that issues a pairing token: the application window opens
// it to land in the reader already paired.
std::string localSessionURL(const std::function<std::shared_ptr<auth::Manager>()>& authFor);

// One pass: every series without a recorded source gets the one found in the
// download history (by title) or its follow, named from the registry when the
// history has no name. Silent on read failures; logs how many were filled.
void backfillMangaSources(const util::Context& ctx, const std::shared_ptr<util::Logger>& logger,
                          const std::shared_ptr<repository::MangaRepository>& mangas,
                          const std::shared_ptr<repository::DownloadJobRepository>& jobs,
                          const std::shared_ptr<repository::FollowRepository>& follows,
                          const std::shared_ptr<source::Registry>& registry);

}  // namespace korvel::app
