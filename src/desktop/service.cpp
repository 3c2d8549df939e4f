/*
 * Installs and removes the systemd unit that runs the server at boot, driving systemctl as a child
 * process. Install settles the account, its data folder and the program's own path before it
 * touches the unit folder, then writes the unit and has systemd reload, enable and start it.
 * Uninstall goes the other way and stops the service before its file is removed. ServiceHost
 * carries the unit folder, uid, systemctl path and output stream, so both commands work on
 * whatever host they are handed. A failing systemctl step ends the command, and earlier steps are
 * not rolled back.
 */
#include "desktop/service.hpp"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "config/config.hpp"
#include "desktop/service_unit.hpp"
#include "procutil/process.hpp"
#include "restore/manager.hpp"

namespace korvel::desktop {

namespace {

namespace fs = std::filesystem;

std::string env(const char* name) {
  // An unset variable and an empty one look the same to callers, which take both as "not given".
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

Error needsRoot(std::string_view command) {
  return Errorf("this needs root privileges — run it with sudo: \"sudo korvel {}\"", command);
}

std::string unitPath(const ServiceHost& host) { return (fs::path(host.unit_dir) / std::string(kUnitName)).string(); }

// systemctl with its arguments passed as they are; a failure names the
// command and its status (systemd's own words are in the journal).
Result<procutil::RunResult> systemctl(const ServiceHost& host, std::vector<std::string> args,
                                      std::chrono::seconds limit = std::chrono::seconds(120)) {
  if (host.systemctl.empty()) return Errorf("systemctl introuvable : ce système ne semble pas utiliser systemd");
  auto ctx = util::Context::Background().WithTimeout(limit);
  // A non-zero exit status is part of the result, not an error: ensureRunning reads it as an
  // answer, while systemctlOk turns it into a failure.
  return procutil::Run(ctx, host.systemctl, args);
}

Result<void> systemctlOk(const ServiceHost& host, std::vector<std::string> args) {
  // Built before args is moved into the call below, because the error message still needs it.
  std::string line = "systemctl";
  for (const auto& a : args) line += " " + a;
  auto r = TRY(systemctl(host, std::move(args)));
  if (r.exit_code != 0)
    return Errorf("{} exited with status {} (details: journalctl -u {})", line, r.exit_code, kUnitName);
  return {};
}

struct Account {
  std::string name;
  uid_t uid = 0;
  std::string home;
};

Result<Account> lookUp(const std::string& name) {
  // getpwnam_r puts the strings that pw points to in this buffer, so they are copied into the
  // Account before it goes out of scope. An entry too large for it comes back as an error code.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  const int err = ::getpwnam_r(name.c_str(), &pw, buf.data(), buf.size(), &found);
  if (err != 0) return Errorf("lecture du compte {} : {}", name, std::strerror(err));
  // No error code and a null result together mean that the lookup worked but there is no such
  // account.
  if (!found) return Errorf("compte introuvable : {}", name);
  return Account{found->pw_name, found->pw_uid, found->pw_dir ? found->pw_dir : ""};
}

// The account the server runs as: --user, else the one that ran sudo. Root
// only when asked for explicitly: a server that reads a library folder and
// starts Java has no use for it.
Result<Account> serviceAccount(const InstallOptions& opts) {
  std::string name = opts.user.empty() ? env("SUDO_USER") : opts.user;
  if (name.empty())
    return Errorf(
        "impossible de savoir sous quel compte faire tourner le service : lance « sudo korvel install » depuis "
        "ton compte, ou donne le compte avec --user <nom>");
  auto account = TRY(lookUp(name));
  // The test is on the uid, not the name, so any account with uid 0 needs allow_root, including
  // root found through SUDO_USER.
  if (account.uid == 0 && !opts.allow_root)
    return Errorf(
        "le service ne tourne pas sous root : lance « sudo korvel install » depuis ton compte, ou donne le "
        "compte avec --user <nom> (--allow-root pour le faire tourner sous root malgré tout)");
  return account;
}

// Written beside the target, then renamed over it: a unit is never seen half written.
Result<void> writeUnit(const std::string& path, const std::string& text) {
  // Same folder as the target, hence normally the same filesystem, which rename needs to replace
  // the file in one step.
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // A leftover from an interrupted run was just unlinked, so O_EXCL makes sure that the file
  // written here is one this call created.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return Errorf("write {}: {}", tmp, std::strerror(errno));
  size_t done = 0;
  while (done < text.size()) {
    // write may take only part of the text; done keeps the position for the next round.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Saved first, because close and unlink may overwrite errno.
      const int err = errno;
      ::close(fd);
      ::unlink(tmp.c_str());
      return Errorf("write {}: {}", tmp, std::strerror(err));
    }
    done += size_t(n);
  }
  // fchmod: the umask must not narrow what systemd and the owner read.
  if (::fchmod(fd, 0644) != 0 || ::fsync(fd) != 0 || ::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("write {}: {}", tmp, std::strerror(err));
  }
  // The contents were synced before this rename, so the final name is not given to data still
  // waiting to reach the disk.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return Errorf("write {}: {}", path, std::strerror(err));
  }
  return {};
}

}  // namespace

ServiceHost ServiceHost::FromEnvironment() {
  ServiceHost h;
  if (auto d = env("KORVEL_SYSTEMD_UNIT_DIR"); !d.empty()) h.unit_dir = d;
  h.euid = ::geteuid();
  if (auto e = env("KORVEL_TEST_EUID"); !e.empty()) {
    unsigned long v = 0;
    // The whole value must be a decimal number: "1000" replaces the uid, while "12x" is ignored
    // and geteuid() stands.
    auto [end, ec] = std::from_chars(e.data(), e.data() + e.size(), v);
    if (ec == std::errc() && end == e.data() + e.size()) h.euid = static_cast<uid_t>(v);
  }
  h.systemctl = procutil::LookPath("systemctl");
  return h;
}

Result<void> ensureRunning(const ServiceHost& host) {
  // is-active exits with 0 for an active unit, and any other status leads to a start. Failing to
  // run systemctl at all is returned as an error instead.
  auto state = TRY(systemctl(host, {"is-active", "--quiet", std::string(kUnitName)}));
  if (state.exit_code == 0) return {};
  return systemctlOk(host, {"start", std::string(kUnitName)});
}

Result<void> cmdInstall(const InstallOptions& opts, const ServiceHost& host) {
  if (host.euid != 0) return tl::make_unexpected(needsRoot("install"));
  // Its outcome is printed by the setup itself and never stops the install.
  if (opts.tailscale && host.setup_tailscale) {
    // NotFound passes without a warning; other failures are reported and the install goes on.
    if (auto t = host.setup_tailscale(); !t && t.error().kind != ErrorKind::NotFound)
      std::fprintf(stderr, "warning: couldn't set up Tailscale automatically: %s\n", t.error().message.c_str());
  }

  auto account = TRY(serviceAccount(opts));
  // The data folder that account sees when it runs Korvel itself; under sudo
  // $HOME is root's, never the one to pin.
  auto dataDir = config::DataDirForHome(account.home);
  if (!dataDir) return Wrap(dataDir.error(), "resolve data dir");
  std::error_code ec;
  // The link gives the path of the running program, which goes into ExecStart. The unit keeps that
  // path, so moving the program later leaves it pointing at the old place.
  const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("resolve own executable path: {}", ec.message());
  const fs::path absExe = fs::absolute(exe, ec);
  if (ec) return Errorf("resolve absolute executable path: {}", ec.message());
  // Checked before the unit is written, so a machine without systemctl is not left with a unit
  // file.
  if (host.systemctl.empty()) return Errorf("systemctl introuvable : ce système ne semble pas utiliser systemd");

  const std::string path = unitPath(host);
  const std::string logPath = (fs::path(*dataDir) / restore::kServiceLogName).string();
  // symlink_status does not follow links, so even a dangling link at this path counts as an
  // existing unit and is not replaced.
  if (fs::exists(fs::symlink_status(path, ec))) {
    // Left as it was, arguments included: only made to run.
    if (auto r = ensureRunning(host); !r) return Wrap(r.error(), "service already registered but failed to (re)start");
    std::fprintf(host.out, "Korvel service is already installed and running.\n");
    return {};
  }

  // The text is built and its paths and account name are checked before any file is created.
  auto text = UnitText({absExe.string(), *dataDir, opts.tailscale, account.name});
  if (!text) return Wrap(text.error(), "create service");
  if (auto w = writeUnit(path, *text); !w) return Wrap(w.error(), "create service");
  // systemd has to reload before it works from the new file. enable only arranges the start at
  // boot, so the separate start is what runs the server now.
  if (auto r = systemctlOk(host, {"daemon-reload"}); !r) return Wrap(r.error(), "create service");
  if (auto r = systemctlOk(host, {"enable", std::string(kUnitName)}); !r) return Wrap(r.error(), "create service");
  if (auto r = systemctlOk(host, {"start", std::string(kUnitName)}); !r) return Wrap(r.error(), "start service");

  std::fprintf(host.out,
               "Korvel is now installed as a system service (systemd unit %s, running as %s) and will start "
               "automatically on boot.\n"
               "Open http://127.0.0.1:8787 in your browser to pair a device.\n"
               "(First-run pairing QR/URL, if you need it again, is logged to %s)\n",
               std::string(kUnitName).c_str(), account.name.c_str(), logPath.c_str());
  return {};
}

Result<void> cmdUninstall(const ServiceHost& host) {
  if (host.euid != 0) return tl::make_unexpected(needsRoot("uninstall"));
  const std::string path = unitPath(host);
  std::error_code ec;
  // Uninstalling twice is not an error: without a unit file, the command reports that and
  // succeeds.
  if (!fs::exists(fs::symlink_status(path, ec))) {
    std::fprintf(host.out, "Korvel service is not installed — nothing to do.\n");
    return {};
  }
  // systemctl stop waits for the server's own orderly shutdown; past 20
  // seconds the service stays registered and the owner is told.
  auto stop = systemctl(host, {"stop", std::string(kUnitName)}, std::chrono::seconds(20));
  if (!stop) {
    // Running past the time limit arrives as Cancelled and gets its own message.
    if (stop.error().kind == ErrorKind::Cancelled) return Errorf("timed out waiting for the service to stop");
    return Wrap(stop.error(), "stop service");
  }
  // Returning here keeps the unit file and its boot registration, so uninstall can be run again.
  if (stop->exit_code != 0)
    return Errorf("stop service: systemctl stop {} exited with status {}", kUnitName, stop->exit_code);
  // Done while the unit file still exists, since systemctl looks the unit up to disable it.
  if (auto r = systemctlOk(host, {"disable", std::string(kUnitName)}); !r) return Wrap(r.error(), "delete service");
  // A file that is already gone is the wanted outcome, so ENOENT is accepted.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Errorf("delete service: {}", std::strerror(errno));
  // Makes systemd drop the definition it loaded from the removed file.
  if (auto r = systemctlOk(host, {"daemon-reload"}); !r) return Wrap(r.error(), "delete service");
  std::fprintf(host.out,
               "Korvel service removed. Your library and database were not touched — remove them yourself if you "
               "want a full cleanup.\n");
  return {};
}

}  // namespace korvel::desktop
