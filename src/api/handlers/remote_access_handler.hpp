#pragma once
// What the remote-access page shows (Tailscale's state and the public
// address), and the button that opens Tailscale on this computer.
#include <string>

#include "http/types.hpp"

namespace korvel::handlers {

class RemoteAccessHandler {
 public:
  explicit RemoteAccessHandler(std::string public_base_url) : PublicBaseURL(std::move(public_base_url)) {}

  // GET /api/v1/remote-access/status: runs the Tailscale command line afresh.
  http::Response Status(http::Request& r);
  // POST /api/v1/remote-access/launch: opens Tailscale's admin page with xdg-open.
  http::Response Launch(http::Request& r);

  const std::string PublicBaseURL;
};

}  // namespace korvel::handlers
