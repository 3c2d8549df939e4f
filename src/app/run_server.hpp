#pragma once
// The assembled server: builds every part in a fixed order, serves until the
// context is cancelled, then shuts down in a fixed order.
#include <functional>
#include <memory>

#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::auth {
class Manager;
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
Result<void> runServer(util::Context ctx, std::shared_ptr<util::Logger> log, bool showPrettyQR,
                       UpdaterHook onUpdater, AuthHook onAuth);

}  // namespace korvel::app
