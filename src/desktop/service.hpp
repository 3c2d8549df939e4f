#pragma once
// The commands that make the server a system service started at boot: a
// systemd unit written, enabled and started by `install`, stopped, disabled
// and removed by `uninstall`. Both need root.
#include <sys/types.h>

#include <cstdio>
#include <functional>
#include <string>

#include "util/result.hpp"

namespace korvel::desktop {

// Exit status of `serve` under systemd when a restore or an update stopped
// the server: a failure status, so that the unit's Restart=on-failure starts
// the server again (its helpers leave that to systemd).
inline constexpr int kRestartStatus = 75;

// What the commands touch on this machine.
struct ServiceHost {
  std::string unit_dir = "/etc/systemd/system";
  uid_t euid = 0;
  std::string systemctl;                        // full path; empty when systemctl is not on PATH
  std::function<Result<void>()> setup_tailscale;  // prints its own outcome
  FILE* out = stdout;

  // The real machine: geteuid() and systemctl from PATH. Only the tests set
  // KORVEL_SYSTEMD_UNIT_DIR (a temporary unit folder) and KORVEL_TEST_EUID
  // (the effective uid to assume); no one else needs them.
  static ServiceHost FromEnvironment();
};

struct InstallOptions {
  bool tailscale = false;  // set up Tailscale, and --tailscale at every start
  std::string user;        // the account to run as; empty: the one that ran sudo
  bool allow_root = false;  // the owner explicitly wants the server to run as root
};

// Writes, enables and starts the unit; when it exists already, only makes
// sure it runs. The server runs as the account that ran sudo, with that
// account's data folder pinned, never as root unless allow_root.
Result<void> cmdInstall(const InstallOptions& opts, const ServiceHost& host);

// Stops, disables and removes the unit; the data folder is left alone.
Result<void> cmdUninstall(const ServiceHost& host);

// Starts the unit unless systemd reports it active.
Result<void> ensureRunning(const ServiceHost& host);

}  // namespace korvel::desktop
