#pragma once
// The start-up choice of the address other devices use to reach us, and its
// clean-up at shutdown.
#include <memory>
#include <string>

#include "remote/quick_tunnel.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::app {

struct PublicAccess {
  std::string url;
  bool tailscale_serve = false;                 // switched on by us: switch it off at shutdown
  std::unique_ptr<remote::QuickTunnel> tunnel;  // ends with the application context
};

// Tailscale (when KORVEL_TAILSCALE is set or tailscaleAuto), else the quick
// tunnel (when KORVEL_CLOUDFLARE is set), else the LAN or loopback address.
// Never fails: each failure is logged and the next mode tried.
PublicAccess resolvePublicBaseURL(const util::Context& ctx, const util::Context& appCtx, util::Logger& log,
                                  const std::string& bindHost, const std::string& port, bool tailscaleAuto);

// Unpublishes the port when Tailscale Serve was switched on at start.
void stopTailscaleIfActive(const util::Context& ctx, util::Logger& log, bool tailscaleServe, const std::string& port);

// Command `setup-tailscale`: needs root (effective uid 0). Tailscale is
// installed the Debian way, never by a script fetched from the network: when
// it is missing this explains how and fails; when present it does nothing.
Result<void> cmdSetupTailscale();

}  // namespace korvel::app
