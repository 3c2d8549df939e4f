/*
 * Runs cloudflared as a child process and polls its standard error until an address appears or the
 * wait ends. On success the caller gets an object owning the process and a hook that ends it with
 * the application context; on failure the child is killed and waited for here. The hook holds a
 * bare pointer to the process, so it must be dropped before the process is destroyed.
 */
#include "remote/quick_tunnel.hpp"

#include <csignal>

#include <fmt/format.h>

#include "procutil/child.hpp"
#include "procutil/process.hpp"
#include "remote/output.hpp"

namespace korvel::remote {

namespace {
constexpr std::chrono::seconds kVersionLimit{10};
constexpr std::chrono::milliseconds kPoll{50};
}  // namespace

CloudflaredInfo DetectCloudflared(const util::Context& ctx) {
  auto path = procutil::LookPath("cloudflared");
  if (path.empty()) return {};
  auto run = procutil::Run(ctx.WithTimeout(kVersionLimit), path, {"--version"});
  if (!run || run->exit_code != 0) return {};
  return {true, path, FirstLine(run->output)};
}

QuickTunnel::~QuickTunnel() {
  bound_.reset();
  Stop();
}

void QuickTunnel::Stop(std::chrono::milliseconds grace) {
  // Null after a failed start, where StartQuickTunnel has already disposed of the child.
  if (!process_) return;
  process_->InterruptThenKill(grace);
  process_->Wait();
}

Result<std::unique_ptr<QuickTunnel>> StartQuickTunnel(const util::Context& readyCtx, const util::Context& appCtx,
                                                      const std::string& path, int localPort,
                                                      std::chrono::milliseconds limit) {
  auto child = TRY(procutil::Child::Start(path, {"tunnel", "--url", fmt::format("http://127.0.0.1:{}", localPort)}));
  std::unique_ptr<QuickTunnel> t(new QuickTunnel());
  t->process_ = std::move(child);
  // Stays valid when t is moved to the caller, because the Child itself does not move.
  procutil::Child* p = t->process_.get();
  t->bound_ = std::make_unique<util::CancelHook>(appCtx, [p] { p->InterruptThenKill(std::chrono::seconds(5)); });
  // cloudflared reports on its standard error, which the child keeps for us.
  auto wait = readyCtx.WithTimeout(limit);
  // The text is searched before the exit check, so an address already printed counts even if the
  // process has ended.
  for (;;) {
    if (auto url = FindTunnelURL(p->StderrTail(), kQuickTunnelDomain); !url.empty()) {
      t->url_ = std::move(url);
      return t;
    }
    if (p->Exited() || !wait.Sleep(kPoll)) break;
  }
  t->bound_.reset();
  p->Signal(SIGKILL);
  p->Wait();
  t->process_.reset();
  return tl::make_unexpected(Error{ErrorKind::Other, fmt::format("cloudflared did not report a tunnel URL within {}s",
                                                                 std::chrono::duration_cast<std::chrono::seconds>(limit).count())});
}

}  // namespace korvel::remote
