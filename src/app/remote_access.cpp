/*
 * Settles at start-up which URL other devices use, and withdraws the Tailscale publication at
 * shutdown. Each try helper logs the cause of its own failure and returns an empty result, so
 * resolvePublicBaseURL can move to the next mode without knowing what went wrong. PublicAccess
 * carries back what was switched on: its serve flag is what stopTailscaleIfActive needs later, and
 * its tunnel pointer owns the quick tunnel.
 */
#include "app/remote_access.hpp"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "config/config.hpp"
#include "remote/tailscale.hpp"

namespace korvel::app {

namespace {

// Any text that is not empty counts as set, so KORVEL_TAILSCALE=0 still asks for Tailscale.
bool envSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::optional<int> parsePort(const std::string& port) {
  int n = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), n);
  // from_chars stops at the first character it cannot use, so the end is compared too: "8080x"
  // yields 8080 but is refused because the x is left over. Empty text and a number too large for
  // int come back as errors.
  if (ec != std::errc() || end != port.data() + port.size()) return std::nullopt;
  return n;
}

// Checks that Tailscale is installed, then running, and publishes the port last, so nothing has
// been published when one of the earlier steps gives up.
std::optional<std::string> tryEnableTailscale(const util::Context& ctx, util::Logger& log, const std::string& port) {
  auto info = remote::DetectTailscale(ctx);
  if (!info.Installed) {
    log.Warn("tailscale_not_installed", {{"detail", "install Tailscale or unset KORVEL_TAILSCALE"}});
    return std::nullopt;
  }
  log.Info("tailscale_detected", {{"version", info.Version}});
  auto status = remote::GetTailscaleStatus(ctx);
  if (!status) {
    log.Warn("tailscale_status_failed", {{"error", status.error().message}});
    return std::nullopt;
  }
  if (!status->Running) {
    log.Warn("tailscale_not_running", {{"detail", "run `tailscale up` and log in first"}});
    return std::nullopt;
  }
  auto n = parsePort(port);
  if (!n) {
    log.Error("tailscale_port_invalid", {{"port", port}, {"error", "not an integer"}});
    return std::nullopt;
  }
  // The same number is passed for both ports, and StopServe later receives just that one.
  // Publishing under a different port would mean handing that port to the clean-up as well.
  auto url = remote::ServeLocalPort(ctx, *n, *n);
  if (!url) {
    log.Warn("tailscale_serve_failed", {{"error", url.error().message}});
    return std::nullopt;
  }
  log.Info("tailscale_serve_enabled", {{"url", *url}});
  return *url;
}

// Takes two contexts: ctx covers detection and start, while appCtx is passed on for the tunnel,
// which has to last beyond start-up.
std::unique_ptr<remote::QuickTunnel> tryEnableCloudflare(const util::Context& ctx, const util::Context& appCtx,
                                                         util::Logger& log, const std::string& port) {
  auto info = remote::DetectCloudflared(ctx);
  if (!info.Installed) {
    log.Warn("cloudflared_not_installed", {{"detail", "install cloudflared or unset KORVEL_CLOUDFLARE"}});
    return nullptr;
  }
  log.Info("cloudflared_detected", {{"version", info.Version}});
  auto n = parsePort(port);
  if (!n) {
    log.Error("cloudflare_port_invalid", {{"port", port}, {"error", "not an integer"}});
    return nullptr;
  }
  auto tunnel = remote::StartQuickTunnel(ctx, appCtx, info.Path, *n);
  if (!tunnel) {
    log.Warn("cloudflare_tunnel_failed", {{"error", tunnel.error().message}});
    return nullptr;
  }
  // A success logged as a warning, because from here on the server can be reached from the public
  // internet.
  log.Warn("cloudflare_tunnel_enabled",
           {{"url", (*tunnel)->URL()},
            {"detail",
             "publicly reachable on the internet (unlike Tailscale, not limited to a private tailnet); this URL "
             "changes on every restart"}});
  return std::move(*tunnel);
}

}  // namespace

PublicAccess resolvePublicBaseURL(const util::Context& ctx, const util::Context& appCtx, util::Logger& log,
                                  const std::string& bindHost, const std::string& port, bool tailscaleAuto) {
  PublicAccess out;
  if (envSet("KORVEL_TAILSCALE") || tailscaleAuto) {
    if (auto url = tryEnableTailscale(ctx, log, port)) {
      out.url = *url;
      out.tailscale_serve = true;
      // Returning at the first mode that works means the result names Tailscale or the tunnel, not
      // both.
      return out;
    }
    log.Warn("tailscale_unavailable_falling_back", {{"detail", "trying the next available access mode"}});
  }
  if (envSet("KORVEL_CLOUDFLARE")) {
    if (auto tunnel = tryEnableCloudflare(ctx, appCtx, log, port)) {
      // The URL is read before the move on the next line, which leaves tunnel null.
      out.url = tunnel->URL();
      out.tunnel = std::move(tunnel);
      return out;
    }
    log.Warn("cloudflare_unavailable_falling_back", {{"detail", "using LAN/loopback URL instead"}});
  }
  // The last resort starts no outside program, so there is an address to return even when both
  // other modes failed.
  out.url = "http://" + config::PairingHost(bindHost) + ":" + port;
  return out;
}

void stopTailscaleIfActive(const util::Context& ctx, util::Logger& log, bool tailscaleServe, const std::string& port) {
  // Without the flag nothing is touched, which leaves alone a Serve setup the user made
  // independently.
  if (!tailscaleServe) return;
  auto n = parsePort(port);
  // Serving was only switched on after the same parse succeeded, so for that port text a failure
  // here means there is nothing to stop.
  if (!n) return;
  if (auto r = remote::StopServe(ctx, *n); !r)
    log.Warn("tailscale_serve_cleanup_failed", {{"error", r.error().message}});
  else
    log.Info("tailscale_serve_disabled");
}

Result<void> cmdSetupTailscale() {
  // Tested before detection, so without root the command fails even where Tailscale is already
  // installed.
  if (geteuid() != 0)
    return tl::make_unexpected(Error{ErrorKind::Other,
                                     "cette commande demande les droits d'administrateur (root) — relance-la avec sudo"});
  if (remote::DetectTailscale(util::Context::Background().WithTimeout(std::chrono::minutes(5))).Installed) return {};
  std::fputs(
      "warning: couldn't set up Tailscale automatically: le programme tailscale est introuvable\n"
      "Korvel will still install and work locally — you can install Tailscale yourself later if you want remote "
      "access.\n"
      "Pour l'installer sur Debian : ajoute le dépôt apt de Tailscale (https://pkgs.tailscale.com/stable/#debian-bookworm),\n"
      "puis lance « sudo apt-get install tailscale » et « sudo tailscale up » pour connecter cet ordinateur à ton compte.\n",
      stderr);
  // The advice above goes to stderr; the returned kind, NotFound, sets this case apart from the
  // lack of root, which is Other.
  return tl::make_unexpected(Error{ErrorKind::NotFound, "Tailscale n'est pas installé"});
}

}  // namespace korvel::app
