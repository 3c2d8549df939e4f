// The korvel executable: picks the subcommand, parses its flags, and turns
// its outcome into an exit status.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <filesystem>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/flag_set.hpp"
#include "storage/storage.hpp"
#include "app/remote_access.hpp"
#include "app/run_server.hpp"
#include "config/config.hpp"
#include "database/database.hpp"
#include "database/snapshot.hpp"
#include "desktop/service.hpp"
#include "desktop/service_log.hpp"
#include "desktop/tray.hpp"
#include "procutil/systemd.hpp"
#include "restore/manager.hpp"
#include "repository/settings_repository.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel {
namespace {

using Args = std::vector<std::string>;

constexpr std::string_view kUsage =
    "Korvel — self-hosted manga library/reader server\n"
    "\n"
    "Usage:\n"
    "  korvel [serve]        Run the server in the foreground, with console output (dev/debugging)\n"
    "  korvel tray           Run as a system tray app (installer default — recommended for normal use)\n"
    "  korvel install [--tailscale]  Register and start as a system service instead (run with sudo)\n"
    "                                      --tailscale also sets up secure remote access\n"
    "  korvel uninstall      Stop and remove the system service (run with sudo)\n"
    "  korvel set-library <dir>  Record the library folder (used by the installer)\n"
    "  korvel backup [path]  Write a consistent database snapshot (default: <data dir>/backups/)\n"
    "  korvel help           Show this help\n";

constexpr const char* kDataDirUsage =
    "override the data directory (also settable via KORVEL_DATA_DIR) — used by the installed Windows service "
    "to pin the same data dir the user sees interactively, since a service run under LocalSystem would "
    "otherwise resolve a different one";
constexpr const char* kServeTailscaleUsage =
    "enable Tailscale Serve (also settable via KORVEL_TAILSCALE) — set persistently by `korvel install` when "
    "the installer's remote-access option was chosen";

void printUsage() { std::fwrite(kUsage.data(), 1, kUsage.size(), stdout); }

// A text in double quotes with backslash escapes; valid UTF-8 stays as it is.
std::string quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = s[i];
    switch (c) {
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '\a':
        out += "\\a";
        continue;
      case '\b':
        out += "\\b";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\v':
        out += "\\v";
        continue;
      default:
        break;
    }
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
      continue;
    }
    size_t n = c >= 0xc2 && c < 0xe0 ? 2 : c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
    bool valid = n > 0 && i + n <= s.size();
    for (size_t k = 1; valid && k < n; ++k) valid = (static_cast<unsigned char>(s[i + k]) & 0xc0) == 0x80;
    if (valid) {
      out.append(s.substr(i, n));
      i += n - 1;
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out + "\"";
}

// The thread that waits for the stop signals (see SignalContext).
pthread_t signalWaiter;
// Libraries may start threads before main does (WebKit's allocator, loaded
// with the tray, does): they do not block the signals, so one delivered there
// is handed on to the waiting thread instead of ending the process.
void forwardSignal(int sig) { pthread_kill(signalWaiter, sig); }

// Turns SIGINT and SIGTERM into the cancellation of a context. Must be set up
// before any other thread of ours starts, so every thread inherits the blocked
// mask and the signals only ever reach the waiting thread.
class SignalContext {
 public:
  explicit SignalContext(util::Context ctx) : ctx_(std::move(ctx)) {
    sigemptyset(&set_);
    sigaddset(&set_, SIGINT);
    sigaddset(&set_, SIGTERM);
    // A server started again in the background by the restore helper comes
    // with SIGINT ignored (a shell's background job): wait for it all the same.
    ::signal(SIGINT, SIG_DFL);
    pthread_sigmask(SIG_BLOCK, &set_, &old_);
    waiter_ = std::thread([this] {
      for (;;) {
        int sig = 0;
        if (sigwait(&set_, &sig) != 0) continue;
        if (stopping_.load()) return;
        ctx_.Cancel();  // later signals during shutdown are absorbed here
      }
    });
    signalWaiter = waiter_.native_handle();
    struct sigaction forward {};
    forward.sa_handler = forwardSignal;
    sigemptyset(&forward.sa_mask);
    sigaction(SIGINT, &forward, &oldInt_);
    sigaction(SIGTERM, &forward, &oldTerm_);
  }
  // Releases the signal handling: default behaviour again.
  ~SignalContext() {
    sigaction(SIGINT, &oldInt_, nullptr);
    sigaction(SIGTERM, &oldTerm_, nullptr);
    stopping_.store(true);
    pthread_kill(waiter_.native_handle(), SIGTERM);
    waiter_.join();
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  const util::Context& Ctx() const { return ctx_; }

 private:
  util::Context ctx_;
  sigset_t set_{};
  sigset_t old_{};
  struct sigaction oldInt_ {};
  struct sigaction oldTerm_ {};
  std::atomic<bool> stopping_{false};
  std::thread waiter_;
};

// A command's flags: nothing when the command goes on, else the status to
// exit with (0 after the flag help, 2 after a flag error).
std::optional<int> parseFlags(app::FlagSet& flags, const Args& args) {
  switch (flags.Parse(args, stderr)) {
    case app::FlagSet::Outcome::Ok:
      return std::nullopt;
    case app::FlagSet::Outcome::Help:
      return 0;
    case app::FlagSet::Outcome::Error:
      return 2;
  }
  return 2;
}

int cmdServe(const Args& args) {
  app::FlagSet flags("serve");
  flags.String("data-dir", "", kDataDirUsage);
  flags.Bool("tailscale", false, kServeTailscaleUsage);
  if (auto exit = parseFlags(flags, args)) return *exit;
  // Through the environment, so every later lookup of the process sees them.
  if (auto d = flags.GetString("data-dir"); !d.empty()) setenv("KORVEL_DATA_DIR", d.c_str(), 1);
  if (flags.GetBool("tailscale")) setenv("KORVEL_TAILSCALE", "1", 1);

  // Started by systemd: the log goes to its file in the data folder (after
  // --data-dir above, so the pinned folder), no console QR code.
  const bool service = procutil::StartedBySystemd();
  auto log = service ? desktop::serviceLogger() : util::Logger::Console(util::Level::Info);
  SignalContext signals(util::Context::Background().WithCancel());
  if (auto r = app::runServer(signals.Ctx(), log, /*showPrettyQR=*/!service, nullptr, nullptr); !r) {
    // Another server on this data folder: said plainly, as the user's next step.
    if (r.error().kind == ErrorKind::Busy) {
      std::fprintf(stderr, "%s\n", r.error().message.c_str());
      std::fflush(stderr);
    }
    log->Error("server_failed", {{"error", r.error().message}});
    return 1;
  }
  // Stopped from inside (a restore or an update) rather than by a signal:
  // systemd brings the server back only after a failure status.
  if (service && !signals.Ctx().Done()) return desktop::kRestartStatus;
  return 0;
}

constexpr const char* kInstallTailscaleUsage =
    "also set up Tailscale for secure remote access (installs it if not already present) and keep it enabled every "
    "time the service starts";

int cmdInstall(const Args& args) {
  app::FlagSet flags("install");
  flags.Bool("tailscale", false, kInstallTailscaleUsage);
  flags.String("user", "", "faire tourner le service sous ce compte (par défaut : celui qui a lancé sudo)");
  flags.Bool("allow-root", false, "accepter que le service tourne sous root (refusé sinon)");
  if (auto exit = parseFlags(flags, args)) return *exit;
  auto host = desktop::ServiceHost::FromEnvironment();
  host.setup_tailscale = [] { return app::cmdSetupTailscale(); };
  desktop::InstallOptions opts{flags.GetBool("tailscale"), flags.GetString("user"), flags.GetBool("allow-root")};
  if (auto r = desktop::cmdInstall(opts, host); !r) {
    std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}

Result<void> cmdUninstall(const Args&) { return desktop::cmdUninstall(desktop::ServiceHost::FromEnvironment()); }

// Records the library folder, for the installer: works before the server
// has ever run, so it creates and migrates the database itself.
Result<void> cmdSetLibrary(const Args& args) {
  namespace fs = std::filesystem;
  if (args.empty() || args.front().empty()) return Errorf("usage: korvel set-library <dossier>");
  std::error_code ec;
  fs::path abs = fs::absolute(args.front(), ec);
  if (ec) return Errorf("chemin invalide: {}", ec.message());
  const std::string dir = storage::CleanPath(abs.string());
  if (fs::create_directories(dir, ec); ec) return Errorf("impossible de créer {}: {}", dir, ec.message());

  auto dataDir = config::DefaultDataDir();
  if (!dataDir) return Wrap(dataDir.error(), "dossier de données introuvable");
  if (fs::create_directories(*dataDir, ec); ec) return Errorf("impossible de créer {}: {}", *dataDir, ec.message());

  auto db = database::Open((fs::path(*dataDir) / "korvel.db").string());
  if (!db) return Wrap(db.error(), "ouverture de la base");
  struct Closer {
    std::shared_ptr<database::Db> db;
    ~Closer() { db->Close(); }
  } closer{*db};
  // The server snapshots before migrating; migrating here first must not
  // skip that snapshot.
  if (auto snap = database::BackupBeforeMigrate(*db, *dataDir); !snap)
    std::fprintf(stderr, "warning: pre-migration backup failed: %s\n", snap.error().message.c_str());
  if (auto m = database::Migrate(*db); !m) return Wrap(m.error(), "migration de la base");
  repository::SettingsRepository settings(*db);
  if (auto s = settings.SetString(util::Context::Background(), repository::settings::kLibraryDir, dir); !s)
    return Wrap(s.error(), "enregistrement du réglage");
  std::printf("Dossier de bibliothèque: %s\n", dir.c_str());
  return {};
}

// Writes a snapshot of the database. It only reads, through SQLite's own
// locking, so it works while a server is running on the same data folder
// (the folder lock is the server's, not taken here).
Result<void> cmdBackup(const Args& args) {
  namespace fs = std::filesystem;
  auto dataDir = config::DefaultDataDir();
  if (!dataDir) return Wrap(dataDir.error(), "resolve data dir");
  const fs::path dbPath = fs::path(*dataDir) / "korvel.db";
  std::error_code ec;
  if (!fs::exists(dbPath, ec))
    return Errorf("no database found at {}: {}", dbPath.string(),
                  ec ? ec.message() : std::make_error_code(std::errc::no_such_file_or_directory).message());
  fs::path target;
  if (!args.empty()) {
    target = args.front();
  } else {
    const fs::path backups = fs::path(*dataDir) / "backups";
    if (fs::create_directories(backups, ec); ec) return Errorf("create backups dir: {}", ec.message());
    fs::permissions(backups, fs::perms(0755), ec);
    target = backups / ("korvel-" + restore::LocalStamp(std::chrono::system_clock::now()) + ".db");
  }
  target = fs::absolute(target, ec);
  if (ec) return Errorf("resolve backup path: {}", ec.message());
  if (fs::exists(fs::symlink_status(target, ec)))
    return Errorf("{} already exists — pick a different path", target.string());

  auto db = database::Open(dbPath.string());
  if (!db) return Wrap(db.error(), "open database");
  struct Closer {
    std::shared_ptr<database::Db> db;
    ~Closer() { db->Close(); }
  } closer{*db};
  if (auto r = database::SnapshotInto(**db, target.string()); !r) return Wrap(r.error(), "backup database");
  const auto size = fs::file_size(target, ec);
  if (ec) return Errorf("backup written but could not stat it: {}", ec.message());
  std::printf("Backup written to %s (%.1f MB)\n", target.string().c_str(), double(size) / 1048576.0);
  return {};
}

Result<void> cmdSetupTailscale(const Args&) { return app::cmdSetupTailscale(); }

int cmdHelp(const Args&) {
  printUsage();
  return 0;
}

// Subcommands that fail with an error print it on one line and exit 1.
template <Result<void> (*Fn)(const Args&)>
int withErrorLine(const Args& args) {
  if (auto r = Fn(args); !r) {
    std::fprintf(stderr, "error: %s\n", r.error().message.c_str());
    return 1;
  }
  return 0;
}

struct Command {
  std::string_view name;  // compared byte for byte
  int (*run)(const Args&);
};

// A subcommand joins this table once it exists, and its line joins kUsage
// then, not before; error-returning ones go through withErrorLine<cmdX>.
constexpr Command kCommands[] = {
    {"serve", cmdServe}, {"set-library", withErrorLine<cmdSetLibrary>},
    {"backup", withErrorLine<cmdBackup>}, {"-h", cmdHelp}, {"help", cmdHelp},
    {"--help", cmdHelp}, {"setup-tailscale", withErrorLine<cmdSetupTailscale>},
    {"install", cmdInstall}, {"uninstall", withErrorLine<cmdUninstall>},
    {"tray", desktop::cmdTray},
};

int run(int argc, char** argv) {
  Args args(argv + (argc > 0 ? 1 : 0), argv + argc);
  std::string name = "serve";
  if (!args.empty()) {
    name = args.front();
    args.erase(args.begin());
  }
  for (const auto& c : kCommands)
    if (c.name == name) return c.run(args);
  std::fprintf(stderr, "unknown command %s\n\n", quote(name).c_str());
  std::fflush(stderr);
  printUsage();
  return 1;
}

}  // namespace
}  // namespace korvel

int main(int argc, char** argv) {
  // A long-running server with a dozen threads: glibc would give each thread
  // a heap of its own, and each heap keeps the peak of the largest answer that
  // thread ever built (a library list of 10,000 series is tens of MB).
  if (!std::getenv("MALLOC_ARENA_MAX")) mallopt(M_ARENA_MAX, 2);
  return korvel::run(argc, argv);
}
