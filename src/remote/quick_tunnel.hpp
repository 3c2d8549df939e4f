#pragma once
// The quick tunnel: `cloudflared` gives a temporary public HTTPS address that
// forwards to the local port for as long as its process runs.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::procutil {
class Child;
}

namespace korvel::remote {

// The domain quick-tunnel addresses live under.
inline constexpr std::string_view kQuickTunnelDomain = "trycloudflare.com";
inline constexpr std::chrono::seconds kTunnelReadyLimit{20};

struct CloudflaredInfo {
  bool Installed = false;
  std::string Path;
  std::string Version;
};

CloudflaredInfo DetectCloudflared(const util::Context& ctx);

class QuickTunnel {
 public:
  ~QuickTunnel();
  QuickTunnel(const QuickTunnel&) = delete;
  QuickTunnel& operator=(const QuickTunnel&) = delete;

  const std::string& URL() const { return url_; }
  // Interrupts the process, kills it when still running after grace, and waits for it.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(5));

 private:
  friend Result<std::unique_ptr<QuickTunnel>> StartQuickTunnel(const util::Context&, const util::Context&,
                                                               const std::string&, int, std::chrono::milliseconds);
  QuickTunnel() = default;
  std::string url_;
  std::unique_ptr<procutil::Child> process_;
  std::unique_ptr<util::CancelHook> bound_;  // ends the process with the application context
};

// Starts `cloudflared tunnel --url http://127.0.0.1:<localPort>` bound to
// appCtx and waits (within readyCtx, at most limit) for the address it prints.
Result<std::unique_ptr<QuickTunnel>> StartQuickTunnel(const util::Context& readyCtx, const util::Context& appCtx,
                                                      const std::string& path, int localPort,
                                                      std::chrono::milliseconds limit = kTunnelReadyLimit);

}  // namespace korvel::remote
