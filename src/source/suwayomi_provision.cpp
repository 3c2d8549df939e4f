/*
 * Finds a Suwayomi install under the data folder or puts one there. ProvisionSuwayomi returns an
 * install that is already present; otherwise it downloads the archive, checks its digest, unpacks
 * it into a staging folder and renames that into place. Nothing is unpacked before the digest
 * matches, and the old folder is touched only after the extraction succeeded. Scope guards remove
 * the archive and the staging folder on each return, so a failed run can simply be repeated.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <zip.h>

#include "fetch/fetch.hpp"
#include "source/suwayomi_manager.hpp"

// Build settings: the release archive and its SHA-256 digest. Provisioning is
// off unless both are given (-DKORVEL_SUWAYOMI_RELEASE_URL=... and _SHA256).
#ifndef KORVEL_SUWAYOMI_RELEASE_URL
#define KORVEL_SUWAYOMI_RELEASE_URL ""
#endif
#ifndef KORVEL_SUWAYOMI_RELEASE_SHA256
#define KORVEL_SUWAYOMI_RELEASE_SHA256 ""
#endif

namespace korvel::source {

namespace fs = std::filesystem;

namespace {

// Removes a path on every way out of a scope.
struct RemoveOnExit {
  fs::path path;
  ~RemoveOnExit() {
    // The error_code overload keeps a failed removal from throwing, which would end the program
    // inside a destructor. A path that is already gone is not an error.
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

Result<void> makeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  // An existing folder leaves ec clear, so callers need not test for it first.
  if (ec) return Errorf("{}", ec.message());
  return {};
}

// Writes one entry to target and sets its mode last. A failure can leave a partial file, which the
// caller's staging guard removes.
Result<void> extractFile(zip_t* za, zip_uint64_t index, const fs::path& target, mode_t mode) {
  zip_file_t* zf = zip_fopen_index(za, index, 0);
  if (!zf) return Errorf("{}", zip_strerror(za));
  // O_NOFOLLOW fails if target itself is a link. The file stays private to its owner until fchmod
  // below.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Saved first, because zip_fclose may change errno.
    int e = errno;
    zip_fclose(zf);
    return Errorf("{}", std::strerror(e));
  }
  char buf[65536];
  Result<void> out;
  for (;;) {
    zip_int64_t n = zip_fread(zf, buf, sizeof buf);
    if (n < 0) {
      out = Errorf("{}", zip_file_strerror(zf));
      break;
    }
    if (n == 0) break;
    const char* p = buf;
    // write may take only part of the buffer: if it takes 40000 of 65536 bytes, p moves on and
    // 25536 remain.
    while (n > 0) {
      ssize_t w = ::write(fd, p, static_cast<size_t>(n));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        out = Errorf("{}", std::strerror(errno));
        n = 0;
        break;
      }
      p += w;
      n -= w;
    }
    // The break above leaves only the write loop; this one ends the reading too.
    if (!out) break;
  }
  zip_fclose(zf);
  // Set explicitly because the mode given to open is reduced by the umask, while fchmod's is not.
  if (out && ::fchmod(fd, mode) != 0) out = Errorf("{}", std::strerror(errno));
  // The descriptor is closed in any case, but a close error is reported only if nothing failed
  // earlier.
  if (::close(fd) != 0 && out) out = Errorf("{}", std::strerror(errno));
  return out;
}

}  // namespace

SuwayomiRelease SuwayomiRelease::FromBuild() { return {KORVEL_SUWAYOMI_RELEASE_URL, KORVEL_SUWAYOMI_RELEASE_SHA256}; }

// Drops the first path component, so "top/bin/run" lands in dest/bin/run. It stops at the first
// bad entry and leaves earlier files in place, so dest should be a folder the caller can throw
// away.
Result<void> ExtractZipStrippingRoot(const fs::path& zipPath, const fs::path& dest) {
  int err = 0;
  zip_t* za = zip_open(zipPath.c_str(), ZIP_RDONLY, &err);
  if (!za) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    auto e = Errorf("open {}: {}", zipPath.string(), zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return e;
  }
  // Frees the archive on every return; zip_discard never writes changes back.
  std::unique_ptr<zip_t, decltype(&zip_discard)> guard(za, zip_discard);
  if (auto r = makeDirs(dest); !r) return r.error();
  const fs::path root = dest.lexically_normal();
  // The trailing slash makes the prefix test stop at a folder boundary: "/d/s/" does not match
  // "/d/sx".
  const std::string rootPrefix = (root / "").string();

  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (!raw) return Errorf("zip entry {}: {}", i, zip_strerror(za));
    std::string name(raw);
    auto slash = name.find('/');
    if (slash == std::string::npos || slash + 1 == name.size()) continue;  // root files and the top folder
    std::string rest = name.substr(slash + 1);
    // Folds ".." as text. With root /d/s, "../x" becomes /d/x and is refused below. A rest that
    // starts with a slash replaces root altogether and is refused as well, unless it names a path
    // under root.
    fs::path target = (root / rest).lexically_normal();
    std::string t = target.string();
    if (!t.starts_with(rootPrefix) || t.size() == rootPrefix.size()) {
      return Errorf("zip entry escapes destination: {}", name);
    }

    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes);
    // Archives made on Unix keep the file mode in the upper 16 bits: 0x81ED0000 gives 0100755, a
    // regular file with mode 0755. For others the mode is 0 and the default below applies.
    mode_t unixMode = opsys == ZIP_OPSYS_UNIX ? static_cast<mode_t>(attributes >> 16) : 0;
    if (S_ISLNK(unixMode)) return Errorf("zip entry is a link: {}", name);

    if (name.back() == '/' || S_ISDIR(unixMode)) {
      if (auto r = makeDirs(target); !r) return Errorf("extract {}: {}", name, r.error().message);
      continue;
    }
    // No set-id or sticky bits, no write for group or others; the owner can always read and write.
    mode_t mode = (unixMode & 07777) != 0 ? ((unixMode & 0755) | 0600) : 0644;
    // An archive need not list a folder before the files in it.
    if (auto r = makeDirs(target.parent_path()); !r) return Errorf("extract {}: {}", name, r.error().message);
    if (auto r = extractFile(za, static_cast<zip_uint64_t>(i), target, mode); !r) {
      return Errorf("extract {}: {}", name, r.error().message);
    }
  }
  return {};
}

Result<SuwayomiInstall> ProvisionSuwayomi(const util::Context& ctx, const fs::path& dataDir,
                                          const httpclient::Client& http, const SuwayomiRelease& release,
                                          const std::shared_ptr<util::Logger>& log) {
  // An install that is already there needs neither the network nor the build settings.
  if (auto found = DetectVendoredInstall(dataDir)) return *found;
  if (release.url.empty() || release.sha256.empty()) {
    return Errorf("no release archive address or digest was set when this program was built");
  }
  const fs::path vendor = dataDir / "vendor";
  if (auto r = makeDirs(vendor); !r) return Errorf("create vendor dir: {}", r.error().message);

  const fs::path archive = vendor / ".download-suwayomi.zip";
  // Set before the download, so a partial file is removed too.
  RemoveOnExit removeArchive{archive};
  if (log) log->Info("suwayomi_provisioning_download_started", {{"url", release.url}});
  if (auto r = fetch::DownloadAndVerifySHA256(ctx, http, release.url, release.sha256, archive); !r) {
    return Wrap(r.error(), "download suwayomi");
  }
  if (log) log->Info("suwayomi_provisioning_download_completed");

  const fs::path staging = vendor / ".extract-suwayomi-tmp";
  std::error_code ec;
  // A run that was killed may have left files here, which would otherwise mix with the new ones.
  fs::remove_all(staging, ec);
  RemoveOnExit removeStaging{staging};
  if (auto r = ExtractZipStrippingRoot(archive, staging); !r) return Wrap(r.error(), "extract suwayomi");

  const fs::path target = vendor / "suwayomi";
  // rename cannot replace a folder that has files in it, so the old one goes first. A missing one
  // is no error.
  fs::remove_all(target, ec);
  if (ec) return Errorf("move extracted suwayomi into place: {}", ec.message());
  fs::rename(staging, target, ec);
  if (ec) return Errorf("move extracted suwayomi into place: {}", ec.message());
  if (log) log->Info("suwayomi_provisioning_extracted", {{"dir", target.string()}});

  // The same test as at the start: an archive with another layout ends in an error, not in a
  // broken install.
  if (auto found = DetectVendoredInstall(dataDir)) return *found;
  return Errorf("extracted suwayomi but expected files are missing under {}", target.string());
}

}  // namespace korvel::source
