// The address the application window opens: the local server, already paired
// when a one-time pairing token can be issued.
#include <string>

#include "app/run_server.hpp"
#include "auth/manager.hpp"
#include "config/config.hpp"
#include "util/text.hpp"

namespace korvel::app {

std::string localSessionURL(const std::function<std::shared_ptr<auth::Manager>()>& authFor) {
  const std::string base = "http://127.0.0.1:" + config::ServerPort();
  if (!authFor) return base;
  auto manager = authFor();
  if (!manager) return base;
  auto token = manager->IssuePairingToken(util::Context::Background());
  if (!token) return base;
  return base + "/pair?t=" + util::QueryEscape(token->token) + "&auto=1";
}

}  // namespace korvel::app
