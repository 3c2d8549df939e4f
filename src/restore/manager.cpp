/*
 * Restores a backup in stages that span a restart. Inspect writes the upload to a staging folder,
 * validates it and remembers its path under a random id; Confirm takes that id, snapshots the live
 * database, starts a shell helper and asks the process to stop, while Cancel drops the upload. On
 * the next start VerifyAfterRestart reads the files left behind and builds an outcome, which
 * ConsumeOutcome hands out once. The pending uploads live in memory, so their ids do not survive
 * the restart. The mutex guards the pending map, the confirmed flag and the outcome, and is not
 * held during file work.
 */
#include "restore/manager.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "database/snapshot.hpp"
#include "database/sqlite.hpp"
#include "http/types.hpp"
#include "procutil/process.hpp"
#include "procutil/systemd.hpp"
#include "restore/swap_script.hpp"
#include "util/private_dir.hpp"
#include "util/text.hpp"

namespace korvel::restore {

namespace fs = std::filesystem;

namespace {

constexpr size_t kCopyBuffer = 1 << 20;

// Gives two characters per byte, so 16 bytes make a 32-character name. A failing random source is
// an error; there is no weaker substitute.
Result<std::string> randomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) return Errorf("random source failed");
  return util::HexLower(b.data(), b.size());
}

Error sysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// The staging folder, private to the server's user: nobody else may list,
// plant or swap files in it.
Result<std::string> stagingDir(const std::string& dataDir) {
  const std::string dir = (fs::path(dataDir) / kStagingDir).string();
  TRY(util::EnsurePrivateDir(dir));
  return dir;
}

// A new file that did not exist (O_EXCL), never through a link.
Result<int> createNew(const std::string& path, mode_t mode) {
  // O_CLOEXEC keeps the descriptor from being inherited by programs started later, such as the
  // restore helper.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return sysError("create " + path, errno);
  return fd;
}

// write may take fewer bytes than asked: if 600 of 1000 go through, the loop continues with the
// remaining 400. A call interrupted by a signal is simply repeated.
Result<void> writeAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return sysError("write", errno);
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return {};
}

// A missing or unreadable file gives an empty text, and longer content is cut to its first 4096
// bytes.
std::string readSmallFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str().substr(0, 4096);
}

}  // namespace

// Local time as YYYYMMDD-HHMMSS, 15 characters. Two calls within one second give the same text, so
// Confirm has to make the file name unique.
std::string LocalStamp(util::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Collects what is needed to start this program again: its real path, its arguments, and whether
// systemd started it.
Result<Relaunch> CurrentProcess() {
  Relaunch r;
  r.systemd = procutil::StartedBySystemd();
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return Errorf("resolve own executable path: {}", ec.message());
  r.executable = exe.string();
  std::string cmdline = readSmallFile("/proc/self/cmdline");
  std::vector<std::string> argv;
  size_t start = 0;
  // Each argument ends with a NUL byte, so "a", NUL, "b", NUL gives two entries. An empty argument
  // is kept as an empty entry.
  for (size_t i = 0; i < cmdline.size(); ++i)
    if (cmdline[i] == '\0') {
      argv.emplace_back(cmdline.substr(start, i - start));
      start = i + 1;
    }
  // The first entry is the program name as typed; the resolved path in executable takes its place.
  if (!argv.empty()) r.args.assign(argv.begin() + 1, argv.end());
  return r;
}

// Default logger and clock let the other methods use both without a null check.
Manager::Manager(ManagerOptions o) : o_(std::move(o)) {
  if (!o_.log) o_.log = util::Logger::Discard();
  if (!o_.clock) o_.clock = util::Clock::System();
}

// Stops at the first failed check, and the order matters: the tables are only read once the file
// has opened and passed the integrity check.
Result<Inspection> Manager::Validate(const std::string& path, const std::set<std::string>& known) {
  auto file = database::ReadOnlyFile::Open(path);
  if (!file) return Errorf("ce fichier n'est pas une base Korvel lisible");
  auto check = file->IntegrityCheck();
  // A check that could not run leaves the verdict empty, so the file is refused just like a
  // damaged one.
  const std::string verdict = check ? *check : std::string();
  if (verdict != "ok") return Errorf("cette sauvegarde est endommagée (contrôle d'intégrité : {})", verdict);
  auto versions = file->MigrationVersions();
  if (!versions) return Errorf("ce fichier n'est pas une base Korvel (pas de table des migrations)");
  // With known versions 1, 2 and 3, a file holding 1 and 2 passes, while one holding 1, 2 and 4 is
  // refused, naming 4.
  for (const auto& v : *versions)
    if (!known.count(v))
      return Errorf(
          "cette sauvegarde vient d'une version PLUS RÉCENTE de Korvel (migration inconnue : {}) — mets "
          "l'application à jour d'abord",
          v);
  Inspection out;
  auto mangas = file->CountRows(database::CountedTable::Mangas);
  // The mangas table is required; the chapter and progress counts below fall back to 0 when they
  // cannot be read.
  if (!mangas) return Errorf("ce fichier n'est pas une base Korvel (pas de table des mangas)");
  out.mangas = *mangas;
  out.chapters = file->CountRows(database::CountedTable::Chapters).value_or(0);
  out.progress = file->CountRows(database::CountedTable::ReadingProgress).value_or(0);
  if (!versions->empty()) out.schema_version = versions->back();
  // The set is sorted, so its last element is the greatest version in text order.
  if (!known.empty()) out.current_version = *known.rbegin();
  return out;
}

Result<Inspection> Manager::Inspect(http::BodyReader& body) {
  auto dir = stagingDir(o_.data_dir);
  if (!dir) return Wrap(dir.error(), "impossible d'enregistrer le fichier reçu");
  auto id = randomHex(16);
  if (!id) return Wrap(id.error(), "impossible d'enregistrer le fichier reçu");
  // The file name comes from the random id alone; nothing sent by the client enters the path.
  const std::string path = (fs::path(*dir) / (*id + ".db")).string();
  auto fd = createNew(path, 0600);
  if (!fd) return Wrap(fd.error(), "impossible d'enregistrer le fichier reçu");

  // Copy; on any failure the file goes away.
  auto copy = [&]() -> Result<void> {
    std::vector<char> buf(kCopyBuffer);
    for (;;) {
      auto n = body.Read(buf.data(), buf.size());
      // A failed read of the upload is reported as Invalid, unlike the failures to store it below.
      if (!n) return Error{ErrorKind::Invalid, n.error().message};
      if (*n == 0) break;
      if (auto w = writeAll(*fd, buf.data(), *n); !w)
        return Wrap(w.error(), "impossible d'enregistrer le fichier reçu");
    }
    // Flushed to disk before validation, so no id is given out for data that has not been written.
    if (::fsync(*fd) != 0) return Wrap(sysError("fsync", errno), "impossible d'enregistrer le fichier reçu");
    return {};
  };
  // The lambda may return from any point; the descriptor is still closed once, here, before the
  // file is opened again for validation.
  auto copied = copy();
  ::close(*fd);
  if (!copied) {
    ::unlink(path.c_str());
    return copied.error();
  }

  auto inspection = Validate(path, o_.known_versions);
  // A read-only look may leave SQLite's side files; they are not part of the backup.
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  if (!inspection) {
    ::unlink(path.c_str());
    return inspection.error();
  }
  inspection->id = *id;
  // Registered only after validation, so Confirm cannot find an upload that failed it.
  std::lock_guard l(mu_);
  pending_[*id] = path;
  return *inspection;
}

// Reserves the upload, writes the safety snapshot, starts the helper, then requests the stop. A
// failure in the snapshot or the helper start puts the reservation back.
Result<void> Manager::Confirm(const std::string& id) {
  std::string staged;
  {
    // Taken out under the lock before anything starts: a second
    // confirmation of the same id finds nothing.
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return Errorf("restauration inconnue ou expirée");
    if (confirmed_) return Errorf("une restauration est déjà en cours");
    staged = it->second;
    pending_.erase(it);
    // Stays set after success, so no other upload can be confirmed while this process is still
    // running.
    confirmed_ = true;
  }
  // Nothing was started: the upload may be confirmed again.
  auto putBack = [&] {
    std::lock_guard l(mu_);
    pending_[id] = staged;
    confirmed_ = false;
  };

  const fs::path backups = fs::path(o_.data_dir) / "backups";
  std::error_code ec;
  // A failure stays in ec and is reported below as a failed snapshot.
  fs::create_directories(backups, ec);
  // A second attempt within the same second gets a name of its own.
  const std::string stamp = LocalStamp(o_.clock->Now());
  std::string safety = (backups / ("avant-restauration-" + stamp + ".db")).string();
  std::error_code probe;
  // symlink_status does not follow links, so a dangling link also counts as a taken name. The
  // first alternative ends in -2.
  for (int n = 2; fs::exists(fs::symlink_status(safety, probe)) && n < 100; ++n)
    safety = (backups / fmt::format("avant-restauration-{}-{}.db", stamp, n)).string();
  Result<void> snap = ec ? Result<void>(Errorf("create {}: {}", backups.string(), ec.message()))
                         : database::SnapshotInto(*o_.live_db, safety);
  // Without a copy of the current state the helper is never started.
  if (!snap) {
    putBack();
    return Errorf("impossible de sauvegarder l'état actuel — restauration ANNULÉE : {}", snap.error().message);
  }
  o_.log->Info("restore_safety_snapshot_written", {{"path", safety}});

  if (auto r = spawnRestoreHelper(staged); !r) {
    putBack();
    return r.error();
  }
  o_.log->Info("restore_confirmed");
  // Called only once the helper has started; the failure paths above return without requesting a
  // stop.
  if (o_.cancel_self) o_.cancel_self();
  return {};
}

Result<void> Manager::spawnRestoreHelper(const std::string& staged) {
  // A relaunch function in the options takes precedence over inspecting the current process.
  auto proc = o_.relaunch ? o_.relaunch() : CurrentProcess();
  if (!proc) return proc.error();
  const std::string dir = fs::path(staged).parent_path().string();
  auto name = randomHex(16);
  if (!name) return Wrap(name.error(), "write restore script");
  const std::string script = (fs::path(dir) / ("restore-" + *name + ".sh")).string();
  // No execute permission is needed, because /bin/sh receives the script as an argument.
  auto fd = createNew(script, 0600);
  if (!fd) return Wrap(fd.error(), "write restore script");
  const auto text = SwapScript();
  auto w = writeAll(*fd, text.data(), text.size());
  ::close(*fd);
  if (!w) {
    ::unlink(script.c_str());
    return Wrap(w.error(), "write restore script");
  }

  const fs::path data(o_.data_dir);
  // The order is a contract with the script. The shell takes the script path as $0, so the process
  // id is $1, the staged file $2 and the executable $9; the server's own arguments follow from
  // ${10}.
  std::vector<std::string> args = {script,
                                   std::to_string(::getpid()),
                                   staged,
                                   o_.db_path,
                                   (data / kMarkerName).string(),
                                   (fs::path(dir) / kFailureName).string(),
                                   (data / kServiceLogName).string(),
                                   (data / "korvel.lock").string(),
                                   proc->systemd ? "systemd" : "exec",
                                   proc->executable};
  args.insert(args.end(), proc->args.begin(), proc->args.end());
  if (auto r = procutil::Start("/bin/sh", args); !r) {
    ::unlink(script.c_str());
    return Wrap(r.error(), "start restore helper");
  }
  return {};
}

// An unknown id is ignored. Confirm removes the id first, so a late cancel cannot delete the file
// the helper is using.
void Manager::Cancel(const std::string& id) {
  std::string path;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    path = it->second;
    pending_.erase(it);
  }
  ::unlink(path.c_str());
}

// Meant for after a start, with db already open: the integrity check and the count run on the
// database now in place.
void Manager::VerifyAfterRestart(database::Db& db) {
  const std::string marker = (fs::path(o_.data_dir) / kMarkerName).string();
  const std::string failure = (fs::path(o_.data_dir) / kStagingDir / kFailureName).string();
  std::error_code ec;
  const bool failed = fs::is_regular_file(failure, ec);
  const bool swapped = fs::is_regular_file(marker, ec);
  // Neither file means no restore took place, so no outcome is recorded.
  if (!failed && !swapped) return;

  Outcome out;
  if (failed) {
    // The helper put the original back (or says it could not).
    std::string text = readSmallFile(failure);
    // Removed once read, so the next start does not report the same failure again.
    fs::remove(failure, ec);
    // The first line is the reason, or the whole text if there is no line break. "disk full", a
    // line break and "rollback=ok" give the reason "disk full" with the original back in place.
    std::string reason = text.substr(0, text.find('\n'));
    const bool rolledBack = text.find("rollback=ok") != std::string::npos;
    out.restored = false;
    out.error = rolledBack ? fmt::format(
                                 "la restauration a échoué ({}) — la base d'origine est restée en place, "
                                 "rien n'a changé",
                                 reason)
                           : fmt::format(
                                 "la restauration a échoué ({}) et la base d'origine n'a pas pu être remise "
                                 "en place — elle reste dans korvel.db.remplacee",
                                 reason);
    o_.log->Error("restore_failed", {{"error", reason}, {"rollback", rolledBack ? "ok" : "failed"}});
  } else {
    fs::remove(marker, ec);
    out.restored = true;
  }
  auto check = database::IntegrityCheck(db);
  const std::string verdict = check ? *check : std::string();
  out.integrity_ok = verdict == "ok";
  // A restore failure already has its message, which must not be replaced by the integrity one.
  if (!out.integrity_ok && out.error.empty())
    out.error = "le contrôle d'intégrité après restauration a échoué (" + verdict + ")";
  out.mangas = database::CountRows(db, database::CountedTable::Mangas).value_or(0);
  if (out.restored)
    o_.log->Info("restore_verified",
                 {{"integrity_ok", out.integrity_ok ? "true" : "false"}, {"mangas", std::to_string(out.mangas)}});
  std::lock_guard l(mu_);
  outcome_ = std::move(out);
}

std::optional<Outcome> Manager::ConsumeOutcome() {
  std::lock_guard l(mu_);
  // The exchange empties the stored value under the lock, so a second call gets nullopt.
  return std::exchange(outcome_, std::nullopt);
}

}  // namespace korvel::restore
