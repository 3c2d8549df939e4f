#pragma once
// Request guards the router puts in front of the API: same origin on every
// route, a rate limit on pairing, and the session check.
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "http/types.hpp"
#include "repository/device_repository.hpp"

namespace korvel::auth {

class Manager;
class RateLimiter;

// Lets GET, HEAD and requests without Origin through; any other request must
// come from an Origin whose host and port equal the Host header, else 403.
http::Middleware RequireSameOrigin();

// 429 once the client's address has used up its pairing attempts.
http::Middleware RateLimitPairing(std::shared_ptr<RateLimiter> limiter);

// 401 without a valid session cookie; otherwise re-sends the cookie when the
// session was just renewed and attaches the device to the request.
http::Middleware RequireSession(std::shared_ptr<Manager> manager);

// The device RequireSession attached, if any.
std::optional<repository::Device> DeviceFromContext(const http::Request& r);

// The headers a local proxy adds when it hands over a request from elsewhere:
// Tailscale Serve, the quick tunnel or any reverse proxy in front of us.
std::span<const std::string_view> ForwardingHeaders();

// A request from this computer: its peer is a loopback address, its Host a
// loopback name, and it carries none of the forwarding headers. Anything the
// server grants to "this computer" asks this, since Tailscale Serve and the
// quick tunnel reach us from a loopback peer too.
bool IsLocalRequest(const http::Request& r);

// Whether the Origin value names the same host and port as the Host header.
bool SameOrigin(std::string_view origin, std::string_view host);

}  // namespace korvel::auth
