/*
 * Checks a signed manifest for a newer version and installs that version on request. CheckNow
 * stores the manifest together with the status, and Install works from this stored copy, so a
 * successful check must come first. Install then downloads and unpacks into the staging folder,
 * starts a shell script that is told this process's id, and asks the server to stop. One mutex
 * guards the status and the stored manifest; it is not held during network or file work, so
 * GetStatus need not wait for either.
 */
#include "update/updater.hpp"

#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "fetch/fetch.hpp"
#include "httpclient/client.hpp"
#include "procutil/process.hpp"
#include "update/handoff_script.hpp"
#include "update/release_archive.hpp"
#include "util/private_dir.hpp"
#include "util/text.hpp"

// The release key slot: 64 characters behind a marker, the key in hex or '-'
// filler when the build names none. Defined in release_key.cpp and read here,
// at run time, so a copy of a built program can be stamped with a test key.
namespace korvel::update::detail {
extern const char kReleaseKeySlot[];
}

namespace korvel::update {

namespace fs = std::filesystem;

namespace {

// sizeof counts the closing NUL, hence the 1 taken off: the marker has 19 characters and the key
// starts at index 19.
constexpr size_t kKeyMarkerSize = sizeof("korvel-release-key:") - 1;
// ReleaseKey copies this many characters without looking for an end, so the slot must hold at
// least 64 behind its marker.
constexpr size_t kKeyHexSize = 64;
// A manifest check never takes longer than this, whoever asked for it.
constexpr auto kCheckLimit = std::chrono::seconds(30);

// Takes the error number as a value, so a caller can save errno before its clean-up calls change
// it.
Error sysError(std::string_view what, int err) { return Errorf("{}: {}", what, std::strerror(err)); }

// The staging folder, private to the server's user, emptied of what an
// earlier attempt left.
Result<std::string> freshStagingDir(const std::string& dataDir) {
  const std::string dir = (fs::path(dataDir) / kStagingDir).string();
  TRY(util::EnsurePrivateDir(dir));
  std::error_code ec;
  // Removal errors land in ec and are not reported. A leftover under the name of the new
  // executable would still stop the install, because ExtractExecutable creates its file
  // exclusively.
  for (const auto& e : fs::directory_iterator(dir, ec)) fs::remove_all(e.path(), ec);
  return dir;
}

Result<std::string> randomHex(size_t bytes) {
  std::string b(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(b.data()), static_cast<int>(b.size())) != 1)
    return Errorf("random source failed");
  return util::HexLower(reinterpret_cast<const unsigned char*>(b.data()), b.size());
}

Result<void> requireExecutableForThisSystem(const std::string& path) {
#ifdef __linux__
  char magic[4] = {};
  std::ifstream in(path, std::ios::binary);
  in.read(magic, sizeof magic);
  // A file shorter than four bytes fails the read and is refused as well. The literal is split
  // because a hex escape takes in every hex digit after it, and E is one.
  if (!in || std::memcmp(magic, "\x7f" "ELF", 4) != 0)
    return Errorf("the release archive's korvel is not a program for this system");
#endif
  return {};
}

}  // namespace

std::string ReleaseKey() {
  std::string key(detail::kReleaseKeySlot + kKeyMarkerSize, kKeyHexSize);
  // '-' is not a hex digit, so the first character is enough to tell filler from a key.
  return key.front() == '-' ? std::string() : key;
}

Updater::Updater(UpdaterOptions o) : o_(std::move(o)) {
  // The other methods use the logger without a null check.
  if (!o_.log) o_.log = util::Logger::Discard();
  httpclient::Options ho;
  ho.https_only = !o_.allow_loopback_http;
  http_ = std::make_unique<httpclient::Client>(ho);
  status_.current_version = o_.current_version;
  status_.channel = o_.channel;
  // No lock is needed while the object is being built. When both settings are missing, last_error
  // names only the address.
  if (o_.manifest_url.empty()) {
    status_.disabled = true;
    status_.last_error = "update checks are off: no manifest address (KORVEL_UPDATE_MANIFEST_URL or the build setting)";
  } else if (o_.public_key.empty()) {
    status_.disabled = true;
    status_.last_error = "update checks are off: this build has no release key to verify updates with";
  }
}

// Defined here because the header only declares Client, and destroying the unique_ptr needs the
// complete type.
Updater::~Updater() = default;

Status Updater::GetStatus() const {
  std::lock_guard l(mu_);
  return status_;
}

// Touches neither the status nor the stored manifest, so it runs without the lock; CheckNow
// records the outcome.
Result<Manifest> Updater::FetchManifest(const util::Context& ctx, const std::string& url) const {
  if (auto ok = CheckAddress(url, o_.allow_loopback_http); !ok) return Wrap(ok.error(), "fetch update manifest");
  auto text = fetch::FetchText(ctx, *http_, url);
  if (!text) return Wrap(text.error(), "fetch update manifest");
  if (text->size() >= fetch::kMaxText) return Errorf("parse update manifest: larger than {} bytes", fetch::kMaxText);
  auto sig = fetch::FetchText(ctx, *http_, SignatureURL(url));
  if (!sig) return Wrap(sig.error(), "fetch update manifest signature");
  // Nothing of the manifest is read before its bytes are known to be the maker's.
  TRY(VerifySignature(o_.public_key, *text, *sig));
  auto m = TRY(ParseManifest(*text));
  // A valid signature does not exempt the archive address from the rule the manifest's own address
  // has to meet.
  if (auto ok = CheckAddress(m.url, o_.allow_loopback_http); !ok) return Wrap(ok.error(), "update manifest");
  return m;
}

void Updater::CheckNow(const util::Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (status_.disabled) return;
    status_.checking = true;
  }
  // Fetched without the lock. The child context still ends with ctx, so a caller's earlier
  // deadline or cancellation cuts the limit short.
  auto m = FetchManifest(ctx.WithTimeout(kCheckLimit), o_.manifest_url);
  std::lock_guard l(mu_);
  status_.checking = false;
  // A failed check changes only last_error and checking. The manifest of an earlier successful
  // check stays, and Install can still use it.
  if (!m) {
    status_.last_error = m.error().message;
    o_.log->Warn("update_check_failed", {{"error", m.error().message}});
    return;
  }
  status_.last_error.clear();
  // The manifest and the status fields drawn from it change under one lock, so they describe the
  // same release.
  manifest_ = *m;
  status_.latest_version = m->version;
  status_.notes = m->notes;
  status_.update_available = IsNewer(o_.current_version, m->version);
  if (status_.update_available)
    o_.log->Info("update_available", {{"current", o_.current_version}, {"latest", m->version}});
}

void Updater::RunBackgroundChecks(const util::Context& ctx, std::chrono::milliseconds interval) {
  // One look is enough, as disabled is set only in the constructor.
  if (GetStatus().disabled) return;
  do CheckNow(ctx);
  while (ctx.Sleep(interval));
}

// Clearing installing is what lets a later Install try again after a failure.
void Updater::setInstallError(const Error& e) {
  o_.log->Error("update_install_failed", {{"error", e.message}});
  std::lock_guard l(mu_);
  status_.installing = false;
  status_.last_error = e.message;
}

Result<void> Updater::Install(const util::Context& ctx) {
  Manifest m;
  {
    std::lock_guard l(mu_);
    if (manifest_.url.empty()) return Errorf("no update manifest loaded yet — call CheckNow first");
    // Tested and set under the same lock, so of two simultaneous calls only one goes on.
    if (status_.installing) return Errorf("an update is already in progress");
    // A copy, so a CheckNow that finishes during the download cannot change what is being
    // installed.
    m = manifest_;
    // Only forward: an older or equal version is never installed, whatever the manifest says.
    if (!IsNewer(o_.current_version, m.version)) {
      auto e = Errorf("version {} is not newer than the running {}: not installed", m.version, o_.current_version);
      status_.last_error = e.message;
      return e;
    }
    // install builds file names from this text, so it is checked before any path exists: a slash
    // or a letter is refused.
    if (!IsPlainVersion(m.version)) {
      auto e = Errorf("update manifest version {:?} refused: only digits and dots are allowed", m.version);
      status_.last_error = e.message;
      return e;
    }
    status_.installing = true;
  }
  if (auto r = install(ctx, m); !r) {
    setInstallError(r.error());
    return r;
  }
  // On success installing stays true, so another Install is turned away while the server is
  // ending.
  o_.log->Info("update_restarting");
  if (o_.cancel_self) o_.cancel_self();
  return {};
}

Result<void> Updater::install(const util::Context& ctx, const Manifest& m) {
  auto dir = freshStagingDir(o_.data_dir);
  if (!dir) return Wrap(dir.error(), "create update staging dir");
  // For version 1.4.0 the staging folder gets korvel-1.4.0.tar.gz and, unpacked from it,
  // korvel-1.4.0.
  const std::string archive = (fs::path(*dir) / ("korvel-" + m.version + ".tar.gz")).string();
  const std::string staged = (fs::path(*dir) / ("korvel-" + m.version)).string();
  o_.log->Info("update_downloading", {{"version", m.version}, {"url", m.url}});
  if (auto r = fetch::DownloadAndVerifySHA256(ctx, *http_, m.url, m.sha256, archive); !r)
    return Wrap(r.error(), "download update archive");
  auto extracted = ExtractExecutable(archive, staged);
  std::error_code ec;
  // The archive goes whether or not unpacking worked; the result is looked at afterwards.
  fs::remove(archive, ec);
  if (!extracted) return Wrap(extracted.error(), "unpack update archive");
  if (auto r = requireExecutableForThisSystem(staged); !r) {
    fs::remove(staged, ec);
    return r;
  }
  o_.log->Info("update_installer_verified", {{"path", staged}});
  // Once the helper has started, the staged file must stay where it is, since the helper is given
  // its path.
  if (auto r = spawnHelper(staged); !r) {
    fs::remove(staged, ec);
    return Wrap(r.error(), "launch update helper");
  }
  return {};
}

Result<void> Updater::spawnHelper(const std::string& staged) {
  auto proc = o_.relaunch ? o_.relaunch() : restore::CurrentProcess();
  if (!proc) return proc.error();
  // The swap renames inside the program's folder: find out now, while the
  // server still runs, rather than after it has stopped.
  const std::string exeDir = fs::path(proc->executable).parent_path().string();
  // Renaming needs write permission on the folder, whatever the mode of the program file itself.
  if (::access(exeDir.c_str(), W_OK) != 0)
    return Errorf("the program's folder {} cannot be written by this user: install the new version by hand", exeDir);

  const std::string dir = fs::path(staged).parent_path().string();
  auto name = randomHex(16);
  if (!name) return Wrap(name.error(), "write update script");
  const std::string script = (fs::path(dir) / ("update-" + *name + ".sh")).string();
  {
    // No execute permission is needed, because /bin/sh gets the script as a file to read.
    int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return sysError("write update script " + script, errno);
    const auto text = HandoffScript();
    size_t done = 0;
    while (done < text.size()) {
      ssize_t w = ::write(fd, text.data() + done, text.size() - done);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // Saved first, as close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        ::unlink(script.c_str());
        return sysError("write update script " + script, err);
      }
      done += static_cast<size_t>(w);
    }
    ::close(fd);
  }
  // The script tells these apart by position: process id, staged file, program to replace, log
  // file, restart mode, then the program's own arguments. A change of order here needs the same
  // change in the script.
  std::vector<std::string> args = {script,
                                   std::to_string(::getpid()),
                                   staged,
                                   proc->executable,
                                   (fs::path(o_.data_dir) / restore::kServiceLogName).string(),
                                   proc->systemd ? "systemd" : "exec"};
  args.insert(args.end(), proc->args.begin(), proc->args.end());
  // The script is deleted only when the helper did not start, since a running shell may still be
  // reading it. The next install empties the folder.
  if (auto r = procutil::Start("/bin/sh", args); !r) {
    ::unlink(script.c_str());
    return Wrap(r.error(), "start update helper");
  }
  o_.log->Info("update_relaunch_helper_started", {{"waiting_on", std::to_string(::getpid())}});
  return {};
}

}  // namespace korvel::update
