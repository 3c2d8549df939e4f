// The address the application window opens: the local server, already paired
// when a one-time pairing token can be issued.
#include <string>

#include "app/run_server.hpp"
#include "auth/manager.hpp"
#include "config/config.hpp"

namespace korvel::app {

namespace {

// Escapes a text for a URL query value: everything but the unreserved
// characters as %XX, a space as "+".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string localSessionURL(const std::function<std::shared_ptr<auth::Manager>()>& authFor) {
  const std::string base = "http://127.0.0.1:" + config::ServerPort();
  if (!authFor) return base;
  auto manager = authFor();
  if (!manager) return base;
  auto token = manager->IssuePairingToken(util::Context::Background());
  if (!token) return base;
  return base + "/pair?t=" + queryEscape(token->token) + "&auto=1";
}

}  // namespace korvel::app
