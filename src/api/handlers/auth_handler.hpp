#pragma once
// Pairing and session endpoints under /api/v1/auth.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "auth/manager.hpp"
#include "http/types.hpp"
#include "repository/device_repository.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

class AuthHandler {
 public:
  // secureCookies: the session cookie gets the Secure attribute.
  AuthHandler(std::shared_ptr<auth::Manager> manager, repository::DeviceRepository devices, std::string public_base_url,
              std::shared_ptr<util::Logger> log = nullptr, bool secureCookies = false);

  http::Response Pair(http::Request& r);           // POST /auth/pair
  http::Response PairingStatus(http::Request& r);  // GET /auth/pairing-status
  http::Response State(http::Request& r);          // GET /auth/state
  http::Response Logout(http::Request& r);         // POST /auth/logout
  http::Response Me(http::Request& r);             // GET /auth/me
  http::Response PairingCode(http::Request& r);    // POST /auth/pairing-code

  // The pairing token shown on this machine's own screen: every local poller
  // gets the same one until 30 s before it expires, then a fresh one.
  Result<auth::IssuedToken> currentOrNewPairingToken(const util::Context& ctx);

 private:
  std::shared_ptr<auth::Manager> manager_;
  repository::DeviceRepository devices_;
  std::string public_base_url_;
  std::shared_ptr<util::Logger> log_;
  bool secure_cookies_;
  std::mutex mu_;
  std::optional<auth::IssuedToken> cached_;
};

// Whether the public base URL names something other devices can reach.
bool isRemotelyReachable(std::string_view public_base_url);

}  // namespace korvel::handlers
