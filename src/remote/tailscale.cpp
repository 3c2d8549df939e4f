/*
 * Drives the tailscale command line and turns what it prints into values. Each command goes
 * through runTailscale, which sets the time limit and makes a failed start or a nonzero exit
 * status one kind of failure for the callers. Status text passes on to ParseTailscaleStatus, and
 * ServeLocalPort needs it after publishing because the address is built from the DNS name.
 */
#include "remote/tailscale.hpp"

#include <chrono>
#include <filesystem>

#include <boost/json/parse.hpp>
#include <fmt/format.h>

#include "procutil/process.hpp"
#include "remote/output.hpp"
#include "util/text.hpp"

namespace korvel::remote {

namespace {

// Applies to one command, not to a whole operation: ServeLocalPort runs two, so it can take about
// twice this when ctx allows.
constexpr std::chrono::seconds kCommandLimit{10};
// Enough of tailscale's complaint to say what went wrong, never a flood in the log.
constexpr size_t kStderrKept = 2048;

std::string tailscaleProgram() {
  if (auto found = procutil::LookPath("tailscale"); !found.empty()) return found;
  return "tailscale";  // fails to start, which says what is missing
}

// Every call has its own time limit inside ctx.
Result<std::string> runTailscale(const util::Context& ctx, const std::vector<std::string>& args) {
  std::string joined;
  // Used in error messages only, as in "serve --bg"; the program itself receives the separate
  // arguments.
  for (const auto& a : args) joined += (joined.empty() ? "" : " ") + a;
  auto child = ctx.WithTimeout(kCommandLimit);
  procutil::RunOptions opts;
  opts.keep_stderr = kStderrKept;
  auto run = procutil::Run(child, tailscaleProgram(), args, opts);
  if (!run) return Wrap(run.error(), "tailscale {}", joined);
  if (run->exit_code != 0)
    return tl::make_unexpected(Error{ErrorKind::Other, fmt::format("tailscale {}: exit status {} ({})", joined,
                                                                   run->exit_code, TrimWhite(run->errors))});
  return std::move(run->output);
}

}  // namespace

// A tailscale that is present but fails or runs out of time is reported as not installed too.
TailscaleInfo DetectTailscale(const util::Context& ctx) {
  auto out = runTailscale(ctx, {"version"});
  if (!out) return {};
  return {true, FirstLine(*out)};
}

Result<TailscaleStatus> ParseTailscaleStatus(std::string_view json) {
  boost::system::error_code ec;
  // The error code overload reports malformed text through ec instead of throwing. Fields that are
  // absent or of another type are no error: Running stays false and DNSName empty, which
  // ServeLocalPort checks for.
  auto v = boost::json::parse(json, ec);
  if (ec || !v.is_object())
    return tl::make_unexpected(
        Error{ErrorKind::Invalid, fmt::format("parse tailscale status: {}", ec ? ec.message() : "not an object")});
  TailscaleStatus s;
  const auto& o = v.as_object();
  if (auto* st = o.if_contains("BackendState"); st && st->is_string()) s.Running = st->as_string() == "Running";
  if (auto* self = o.if_contains("Self"); self && self->is_object())
    if (auto* dns = self->as_object().if_contains("DNSName"); dns && dns->is_string()) {
      s.DNSName = std::string(dns->as_string());
      if (s.DNSName.ends_with('.')) s.DNSName.pop_back();
    }
  return s;
}

Result<TailscaleStatus> GetTailscaleStatus(const util::Context& ctx) {
  auto out = TRY(runTailscale(ctx, {"status", "--json"}));
  return ParseTailscaleStatus(out);
}

Result<std::string> ServeLocalPort(const util::Context& ctx, int httpsPort, int localPort) {
  if (auto r = runTailscale(ctx, {"serve", "--bg", fmt::format("--https={}", httpsPort),
                                  fmt::format("http://127.0.0.1:{}", localPort)});
      !r)
    return Wrap(r.error(), "tailscale serve");
  auto status = TRY(GetTailscaleStatus(ctx));
  if (status.DNSName.empty())
    return tl::make_unexpected(Error{ErrorKind::Other, "tailscale did not report a DNS name"});
  if (httpsPort == 443) return "https://" + status.DNSName;
  return fmt::format("https://{}:{}", status.DNSName, httpsPort);
}

Result<void> StopServe(const util::Context& ctx, int httpsPort) {
  TRY(runTailscale(ctx, {"serve", fmt::format("--https={}", httpsPort), "off"}));
  return {};
}

}  // namespace korvel::remote
