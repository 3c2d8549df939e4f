#pragma once
// Stand-ins for the `tailscale` and `cloudflared` programs: small shell
// scripts that print what the real ones print and record their arguments.
// Their behaviour comes from the environment they inherit:
//   STUB_LOG        file each call appends "<program> <args>" to
//   STUB_TS_STATE   BackendState of `tailscale status --json` (default Running)
//   STUB_TS_DNS     Self.DNSName (default "box.tail1234.ts.net.")
//   STUB_TS_SERVE   "fail" makes `tailscale serve` fail
//   STUB_CF_URL     address cloudflared reports on stderr (none when empty)
//   STUB_CF_PID     file cloudflared writes its pid to
//   STUB_CF_QUIT    "1" makes cloudflared give up at once, without an address
#include <filesystem>

#include "support/temp_dir.hpp"

namespace korvel::testing {

inline constexpr const char* kTailscaleStub = R"SH(#!/bin/sh
echo "tailscale $*" >> "$STUB_LOG"
case "$1" in
  version) printf '1.76.1\n  tailscale commit: abc\n' ;;
  status) printf '{"Version":"1.76.1","BackendState":"%s","Self":{"HostName":"box","DNSName":"%s"}}\n' \
            "${STUB_TS_STATE:-Running}" "${STUB_TS_DNS-box.tail1234.ts.net.}" ;;
  serve) if [ "$STUB_TS_SERVE" = fail ]; then echo "serve: permission denied" >&2; exit 1; fi ;;
  *) exit 2 ;;
esac
)SH";

inline constexpr const char* kCloudflaredStub = R"SH(#!/bin/sh
echo "cloudflared $*" >> "$STUB_LOG"
if [ "$1" = --version ]; then echo "cloudflared version 2024.8.2 (built 2024-08-01)"; exit 0; fi
[ -n "$STUB_CF_PID" ] && echo $$ > "$STUB_CF_PID"
trap 'echo "cloudflared interrupted" >> "$STUB_LOG"; exit 0' INT
echo "INF Requesting new quick Tunnel on trycloudflare.com..." >&2
if [ "$STUB_CF_QUIT" = 1 ]; then echo "ERR failed to request quick Tunnel" >&2; exit 1; fi
if [ -n "$STUB_CF_URL" ]; then
  echo "INF +------------------------------------------------------------+" >&2
  echo "INF |  $STUB_CF_URL                  |" >&2
  echo "INF |  https://second-one.trycloudflare.com                       |" >&2
fi
while :; do sleep 0.05; done
)SH";

// Writes both stubs into dir/bin (executable) and returns that folder.
inline std::filesystem::path WriteStubs(const TempDir& dir) {
  namespace fs = std::filesystem;
  for (auto [name, body] : {std::pair{"tailscale", kTailscaleStub}, std::pair{"cloudflared", kCloudflaredStub}}) {
    auto p = dir.Write(fs::path("bin") / name, body);
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  }
  return dir / "bin";
}

}  // namespace korvel::testing
