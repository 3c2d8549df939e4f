#pragma once
// The Tailscale command line: whether it is there, whether it is logged in,
// and publishing the local port over HTTPS inside the owner's tailnet.
#include <string>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::remote {

struct TailscaleInfo {
  bool Installed = false;
  std::string Version;  // first line of `tailscale version`
};

struct TailscaleStatus {
  bool Running = false;  // BackendState "Running"
  std::string DNSName;   // without its trailing dot
};

TailscaleInfo DetectTailscale(const util::Context& ctx);
Result<TailscaleStatus> GetTailscaleStatus(const util::Context& ctx);
// Reads the `tailscale status --json` text (tests feed it directly).
Result<TailscaleStatus> ParseTailscaleStatus(std::string_view json);
// `tailscale serve --bg --https=<httpsPort> http://127.0.0.1:<localPort>`,
// then the address the tailnet reaches us at.
Result<std::string> ServeLocalPort(const util::Context& ctx, int httpsPort, int localPort);
// `tailscale serve --https=<httpsPort> off`.
Result<void> StopServe(const util::Context& ctx, int httpsPort);

}  // namespace korvel::remote
