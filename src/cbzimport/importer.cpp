/*
 * Reads ZIP archives of images and writes their pages into chapter folders of a library, in two
 * steps (Inspect stores and previews an upload, Confirm extracts it) or in one (ImportInPlace,
 * which ScanLibrary runs on what DetectArchives finds). Both ways share a pipeline: classify
 * checks and filters the entries, StagedImport::Place picks paths, extractOne writes pages under a
 * Staging folder, and Commit renames whole chapters into the series folder. Between the two steps
 * an upload is a file in TmpDir plus an entry of pending_, guarded by mu_. RemoveLeftovers must
 * run before either way starts, since it deletes their working files.
 */
#include "cbzimport/importer.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <memory>
#include <set>

#include <openssl/rand.h>

#include "storage/storage.hpp"
#include "textnorm/textnorm.hpp"
#include "util/text.hpp"

namespace korvel::cbzimport {

namespace fs = std::filesystem;

namespace {

// Lower case with the leading dot, because classify compares against a lowered extension that
// still has its dot.
constexpr std::array<std::string_view, 12> kImageExts = {".jpg", ".jpeg", ".png",  ".gif",  ".webp", ".bmp",
                                                         ".tif", ".tiff", ".avif", ".heic", ".jxl",  ".jp2"};
// Label shown in the preview of an ambiguous archive; no folder gets this name, since Confirm
// switches such an import to the single layout.
constexpr std::string_view kAllContent = "Tout le contenu";
// Also a folder name on disk. If it changes, ImportInPlace no longer recognises root archives
// imported under the old name and writes them a second time.
constexpr std::string_view kFirstChapter = "Chapitre 1";

// Folds ASCII letters only, whatever the locale; other bytes, such as those of UTF-8 sequences,
// pass unchanged.
std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

// Rounds up, so a single byte reads as 1 Mo and only zero reads as 0 Mo.
std::string megabytes(uint64_t bytes) { return fmt::format("{} Mo", (bytes + (1 << 20) - 1) >> 20); }

// Keeps empty pieces and returns at least one element even for empty input, so callers may use
// back() without a check. "a/b.jpg" split at "/" gives "a" and "b.jpg".
std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find(sep, i);
    out.emplace_back(s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

// One image entry of an archive, as classification leaves it.
struct Entry {
  // Position in the archive, which extractOne passes to zip_fopen_index; it is tied to the archive
  // that was classified.
  zip_uint64_t index = 0;
  std::string raw;                // the name as stored
  std::vector<std::string> segs;  // cleaned name split at "/"
  uint64_t size = 0;              // declared uncompressed size
};

struct Classified {
  std::vector<Entry> images;
  // Sum of the declared sizes of the kept images only; checkSpace compares it with the free space.
  uint64_t imageBytes = 0;
};

using ZipPtr = std::unique_ptr<zip_t, decltype(&zip_discard)>;

// The handle is opened read-only and released by zip_discard, which closes without writing
// anything back. Each open failure gives the same text, whatever libzip put in err.
Result<ZipPtr> openZip(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (!za) return Errorf("{}", kErrUnreadable);
  return ZipPtr(za, zip_discard);
}

// Every image entry in central-directory order, after the checks that make
// an archive safe to extract: entry count, link entries, image sizes.
Result<Classified> classify(zip_t* za, const Limits& limits) {
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0) return Errorf("{}", kErrUnreadable);
  // Checked before the loop, so an archive with too many entries is refused without reading a
  // single one of them.
  if (uint64_t(count) > limits.max_entries)
    return Errorf("archive refusée : plus de {} entrées ({} trouvées)", limits.max_entries, count);
  Classified out;
  for (zip_uint64_t i = 0; i < zip_uint64_t(count); ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    // The raw flag returns the name bytes as stored, without libzip guessing a character set and
    // converting them.
    if (zip_stat_index(za, i, ZIP_FL_ENC_RAW, &st) != 0 || !(st.valid & ZIP_STAT_NAME))
      return Errorf("{}", kErrUnreadable);
    std::string raw = st.name;
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    zip_file_get_external_attributes(za, i, 0, &opsys, &attrs);
    const bool unixLike = opsys == ZIP_OPSYS_UNIX || opsys == ZIP_OPSYS_MACINTOSH;
    // Archives made on Unix or macOS keep the file mode in the upper 16 bits of the attributes:
    // 0xA1FF0000 shifted gives 0xA1FF, whose type bits mark a symbolic link. For other systems
    // those bits mean nothing, so mode stays 0.
    const mode_t mode = unixLike ? mode_t(attrs >> 16) : 0;
    // Comes before the folder and extension filters, so one link refuses the whole archive even if
    // its name is not that of an image.
    if (unixLike && S_ISLNK(mode)) return Errorf("archive refusée : « {} » est un lien", raw);
    // A folder can show itself in three ways: a trailing slash in the name, the Unix mode, or the
    // DOS directory attribute 0x10. The raw name is tested because cleaning may drop the slash.
    const bool dir = (!raw.empty() && raw.back() == '/') || (unixLike && S_ISDIR(mode)) ||
                     (opsys == ZIP_OPSYS_DOS && (attrs & 0x10) != 0);
    if (dir) continue;
    const std::string clean = storage::CleanPath(raw);
    const auto slash = clean.rfind('/');
    // The extension is searched in the last segment only, so a dot in a folder name does not
    // count: "v1.5/cover" has no extension and is passed over.
    const std::string_view last =
        slash == std::string::npos ? std::string_view(clean) : std::string_view(clean).substr(slash + 1);
    const auto dot = last.rfind('.');
    const std::string ext = dot == std::string_view::npos ? "" : lower(last.substr(dot));
    if (std::find(kImageExts.begin(), kImageExts.end(), ext) == kImageExts.end()) continue;
    // An undeclared size counts as 0, which makes extractOne refuse the entry at its first byte
    // instead of writing an unbounded amount.
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? uint64_t(st.size) : 0;
    if (size > limits.max_entry_bytes)
      return Errorf("archive refusée : « {} » dépasse {} une fois décompressée", raw,
                    megabytes(limits.max_entry_bytes));
    out.imageBytes += size;
    out.images.push_back(Entry{i, std::move(raw), split(clean, '/'), size});
  }
  return out;
}

// f_bavail counts the blocks open to unprivileged processes, in units of f_frsize, so space
// reserved for root is left out.
Result<uint64_t> statvfsFree(const std::string& path) {
  struct statvfs vs {};
  if (::statvfs(path.c_str(), &vs) != 0) return Errorf("statvfs {}: {}", path, std::strerror(errno));
  return uint64_t(vs.f_bavail) * uint64_t(vs.f_frsize);
}

// A folder that already exists is no error, which lets the extraction loops call this for each
// page. The mode is set on the last folder only, and a failure to set it is ignored.
Result<void> mkdirAll(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("créer le dossier {} : {}", dir, ec.message());
  ::chmod(dir.c_str(), 0755);
  return {};
}

// Copies one entry into target, never more than its declared size: an entry
// that inflates past what its header says is a trap and stops the import.
Result<void> extractOne(zip_t* za, const Entry& e, const std::string& target) {
  zip_file_t* zf = zip_fopen_index(za, e.index, 0);
  if (!zf) return Errorf("{}", zip_strerror(za));
  // Closes the entry on every way out of the function, including the early error returns.
  struct Close {
    zip_file_t* f;
    ~Close() { zip_fclose(f); }
  } closeEntry{zf};
  // O_NOFOLLOW makes the open fail if target itself is a symbolic link, so the write cannot land
  // where a link points.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("{}", std::strerror(errno));
  // Used once the file is open: it closes and deletes the partial page before handing the error
  // on.
  auto fail = [&](Error err) -> Result<void> {
    ::close(fd);
    ::unlink(target.c_str());
    return tl::make_unexpected(std::move(err));
  };
  std::array<char, 64 << 10> buf;
  uint64_t written = 0;
  while (true) {
    const zip_int64_t n = zip_fread(zf, buf.data(), buf.size());
    if (n < 0) return fail(Errorf("{}", zip_file_strerror(zf)));
    if (n == 0) break;
    // Counted before writing, so the chunk that crosses the declared size never reaches the disk.
    // With a declared size of 70000, a first chunk of 65536 passes and a second one of 5000 brings
    // 70536 and stops the import.
    written += uint64_t(n);
    if (written > e.size)
      return fail(Errorf("archive refusée : « {} » contient plus de données que sa taille déclarée", e.raw));
    // write may take fewer bytes than asked; the loop resumes at off until the chunk is out. An
    // interrupted call leaves off as it was and is retried.
    for (zip_int64_t off = 0; off < n;) {
      const ssize_t w = ::write(fd, buf.data() + off, size_t(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Errorf("{}", std::strerror(errno)));
      off += w;
    }
  }
  // Some file systems report a failed write only at close, so its result counts. The descriptor is
  // gone by then, which is why fail is not used, and errno is saved because unlink can overwrite
  // it.
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(target.c_str());
    return Errorf("{}", std::strerror(err));
  }
  return {};
}

// A staging folder of the library, removed with what it holds unless it was emptied by renaming.
class Staging {
 public:
  // The folder sits inside the library so that Commit can move chapters by rename, which does not
  // work across file systems. dir_ is set before the folder is made, so the destructor also clears
  // up after a partial failure.
  static Result<Staging> Create(const std::string& libraryDir) {
    Staging s;
    s.dir_ = (fs::path(libraryDir) / kStagingDirName / randomID()).string();
    TRY(mkdirAll(s.dir_));
    return s;
  }
  Staging() = default;
  // The source is cleared explicitly because a moved-from string has no specified value; a path
  // left there would make its destructor delete the folder the new owner is using.
  Staging(Staging&& o) noexcept : dir_(std::move(o.dir_)) { o.dir_.clear(); }
  ~Staging() {
    if (dir_.empty()) return;
    std::error_code ec;
    // The overload with an error code keeps file system errors from being thrown out of a
    // destructor.
    fs::remove_all(dir_, ec);
  }
  const std::string& Dir() const { return dir_; }

 private:
  std::string dir_;
};

// Chapter folders staged for one import, renamed into the library together.
struct StagedImport {
  std::string seriesDir;
  // chapter folder name → page names used in it
  std::map<std::string, std::set<std::string>> chapters;
  std::vector<std::string> order;  // chapter names in the order first written

  // The staged path for an entry; the page name made unique within its chapter.
  std::string Place(const Staging& st, const std::string& chapter, const std::string& page, std::string& finalPath) {
    // Archive folders whose sanitized names are equal meet in the same chapter here. If both hold
    // "01.jpg", the second page becomes "01-2.jpg".
    auto [it, fresh] = chapters.try_emplace(chapter);
    if (fresh) order.push_back(chapter);
    const std::string name = uniquePageName(page, [&](const std::string& n) { return it->second.count(n) > 0; });
    it->second.insert(name);
    // The final and the staged path end in the same chapter and name, so renaming the chapter
    // folder puts each page at its final path.
    finalPath = (fs::path(seriesDir) / chapter / name).string();
    return (fs::path(st.Dir()) / chapter / name).string();
  }

  // Renames every staged chapter into the series folder; on a failure the
  // ones already moved are taken back, so the library gains all or nothing.
  Result<void> Commit(const Staging& st) {
    // Must be read before mkdirAll, or undo could not tell a series folder made by this call from
    // one that was already there.
    const bool seriesExisted = fs::exists(seriesDir);
    TRY(mkdirAll(seriesDir));
    std::vector<std::string> moved;
    auto undo = [&] {
      for (const auto& c : moved) {
        std::error_code ec;
        fs::rename(fs::path(seriesDir) / c, fs::path(st.Dir()) / c, ec);
      }
      if (!seriesExisted) {
        std::error_code ec;
        fs::remove(seriesDir, ec);  // only when still empty
      }
    };
    for (const auto& c : order) {
      const fs::path target = fs::path(seriesDir) / c;
      std::error_code ec;
      // symlink_status does not follow links, so even a dangling link counts as taken. The test is
      // needed because rename may silently replace an empty folder.
      if (fs::exists(fs::symlink_status(target, ec))) {
        undo();
        return Errorf("« {} » existe déjà dans la bibliothèque — rien n'a été importé", c);
      }
      fs::rename(fs::path(st.Dir()) / c, target, ec);
      if (ec) {
        undo();
        return Errorf("placer le chapitre {} : {}", c, ec.message());
      }
      // Recorded only after a successful rename, so undo moves back exactly the chapters this call
      // placed.
      moved.push_back(c);
    }
    return {};
  }
};

std::string trim(std::string_view s) { return textnorm::TrimSpace(s); }

// Chooses the layout from the depth of the images. All at the root gives one chapter, all exactly
// one folder down gives a chapter per folder, and anything mixed or deeper is ambiguous:
// "cover.jpg" beside "c1/01.jpg" has root 1 and one folder. Expects at least one image;
// inspectArchive refuses empty archives first.
Preview previewOf(const Classified& c) {
  int root = 0;
  bool deeper = false;
  std::map<std::string, int> folders;  // byte order
  for (const auto& e : c.images) {
    if (e.segs.size() == 1)
      ++root;
    else if (e.segs.size() == 2)
      ++folders[e.segs[0]];
    else
      deeper = true;
  }
  Preview p;
  p.ImageBytes = c.imageBytes;
  int inFolders = 0;
  for (auto& [_, n] : folders) inFolders += n;
  if (deeper || (root > 0 && !folders.empty())) {
    p.Layout = kLayoutAmbiguous;
    p.Chapters.push_back({std::string(kAllContent), root + inFolders});
  } else if (root > 0) {
    p.Layout = kLayoutSingle;
    p.Chapters.push_back({std::string(kFirstChapter), root});
  } else {
    p.Layout = kLayoutChapters;
    for (auto& [name, n] : folders) p.Chapters.push_back({name, n});
  }
  for (const auto& ch : p.Chapters) p.TotalPages += ch.Pages;
  return p;
}

// Page file name of an image in a single-chapter import: folders flattened into the name.
std::string flatName(const std::vector<std::string>& segs) {
  if (segs.size() == 1) return storage::SanitizeFilename(segs[0]);
  std::string joined;
  for (size_t i = 0; i + 1 < segs.size(); ++i) joined += (i ? "_" : "") + segs[i];
  return storage::SanitizeFilename(joined + "_" + segs.back());
}

}  // namespace

std::string titleFromFilename(std::string_view name) {
  const auto sep = name.find_last_of("/\\");
  std::string base(sep == std::string_view::npos ? name : name.substr(sep + 1));
  // The extension has to go before dots turn into spaces, since the last dot marks it. Only the
  // last one is cut, so "Foo.v1.cbz" keeps "v1".
  if (auto dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
  for (char& c : base)
    if (c == '_' || c == '.') c = ' ';
  return trim(base);
}

// The result names the stored upload, keys pending_ and names the staging folder, so imports
// running at the same time do not share a path.
std::string randomID() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) std::abort();  // no randomness: nothing safe to hand out
  return util::HexLower(b, sizeof b);
}

bool insideRoot(std::string_view root, std::string_view target) {
  // The added slash stops a sibling with the same beginning: for root "/lib" the prefix "/lib/"
  // does not match "/library/x". A root of "/" already ends in one.
  const std::string prefix = root == "/" ? "/" : std::string(root) + "/";
  // The size test refuses the root itself, and a target that CleanPath would change is refused
  // rather than corrected.
  return target.size() > prefix.size() && target.starts_with(prefix) &&
         storage::CleanPath(target) == std::string(target);
}

std::string uniquePageName(const std::string& name, const std::function<bool(const std::string&)>& used) {
  if (!used(name)) return name;
  const auto dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // Numbering starts at 2 because the plain name counts as the first. Candidates are tested too,
  // since an archive may really hold a "01-2.jpg"; the loop ends only when used returns false.
  for (int n = 2;; ++n) {
    std::string candidate = fmt::format("{}-{}{}", stem, n, ext);
    if (!used(candidate)) return candidate;
  }
}

// Must not run while an upload is pending or an import is under way: it deletes their files but
// does not touch pending_.
void RemoveLeftovers(const std::string& tmpDir, const std::string& libraryDir) {
  std::error_code ec;
  for (fs::directory_iterator it(tmpDir, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate error code per deletion, so one item that cannot be removed does not end the
    // loop, which stops when ec is set.
    std::error_code rm;
    fs::remove_all(it->path(), rm);
  }
  std::error_code rm;
  fs::remove_all(fs::path(libraryDir) / kStagingDirName, rm);
}

// The archive is closed again on return, so importing it later means opening and classifying it
// anew.
Result<Preview> inspectArchive(const std::string& zipPath, const Limits& limits) {
  ZipPtr za = TRY(openZip(zipPath));
  const Classified c = TRY(classify(za.get(), limits));
  if (c.images.empty()) return Errorf("{}", kErrNoImage);
  return previewOf(c);
}

Result<std::vector<std::string>> DetectArchives(const std::string& libraryDir) {
  const std::string root = storage::CleanPath(libraryDir);
  auto listSorted = [](const std::string& dir) -> Result<std::vector<std::pair<std::string, bool>>> {
    DIR* d = ::opendir(dir.c_str());
    if (!d) return Errorf("open {}: {}", dir, std::strerror(errno));
    std::vector<std::pair<std::string, bool>> out;  // name, is a folder (links not followed)
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n == "." || n == "..") continue;
      struct stat st {};
      // lstat looks at a link itself, and links are neither folder nor regular file, so the next
      // test drops them and the scan cannot follow one out of the library.
      if (::lstat((dir + "/" + n).c_str(), &st) != 0) continue;  // unreadable: skipped
      if (S_ISDIR(st.st_mode) || S_ISREG(st.st_mode)) out.emplace_back(std::move(n), S_ISDIR(st.st_mode));
    }
    ::closedir(d);
    std::sort(out.begin(), out.end());
    return out;
  };
  auto isArchive = [](const std::string& n) {
    const auto dot = n.rfind('.');
    if (dot == std::string::npos) return false;
    const std::string ext = lower(std::string_view(n).substr(dot));
    return ext == ".cbz" || ext == ".zip";
  };
  std::vector<std::string> found;
  for (const auto& [name, dir] : TRY(listSorted(root))) {
    if (!dir) {
      if (isArchive(name)) found.push_back(name);
      continue;
    }
    if (name == kStagingDirName) continue;  // our own work in progress
    auto inner = listSorted(root + "/" + name);
    // A subfolder that cannot be listed is passed over, whereas failing to list the root fails the
    // whole call.
    if (!inner) continue;
    for (const auto& [child, childDir] : *inner)
      if (!childDir && isArchive(child)) found.push_back(name + "/" + child);
  }
  return found;
}

Importer::Importer(std::string tmpDir, std::string libraryDir, Limits limits)
    : TmpDir(std::move(tmpDir)), LibraryDir(storage::CleanPath(libraryDir)), limits_(std::move(limits)) {
  // Callers may leave either function empty. An empty min_free_bytes then means nothing is kept
  // free, not the default of Limits.
  if (!limits_.free_bytes) limits_.free_bytes = statvfsFree;
  if (!limits_.min_free_bytes) limits_.min_free_bytes = [] { return uint64_t(0); };
}

Result<void> Importer::checkSpace(uint64_t imageBytes) const {
  auto free = limits_.free_bytes(LibraryDir);
  if (!free) return Errorf("impossible de connaître la place libre du disque : {}", free.error().message);
  const uint64_t keep = limits_.min_free_bytes();
  // The first test protects the unsigned subtraction, which would wrap to a huge number when less
  // than keep is free. With 3000 Mo free and 2048 to keep, images of up to 952 Mo pass.
  if (*free < keep || imageBytes > *free - keep)
    return Errorf(
        "archive refusée : ses images ({}) ne tiennent pas sur le disque en gardant {} libres (place libre : {})",
        megabytes(imageBytes), megabytes(keep), megabytes(*free));
  return {};
}

Result<Preview> Importer::Inspect(std::string_view filename,
                                  const std::function<Result<void>(const std::string&)>& store) {
  TRY(mkdirAll(TmpDir));
  const std::string id = randomID();
  const std::string path = (fs::path(TmpDir) / (id + ".zip")).string();
  auto removeStored = [&] {
    std::error_code ec;
    fs::remove(path, ec);
  };
  // store runs without the lock, so a slow upload does not block other calls. It may fail after
  // writing part of the file, hence the removal.
  if (auto s = store(path); !s) {
    removeStored();
    return tl::make_unexpected(s.error());
  }
  auto preview = inspectArchive(path, limits_);
  if (preview) {
    // A lack of space is turned into a failed preview, so both kinds of refusal go through the
    // same cleanup below.
    if (auto space = checkSpace(preview->ImageBytes); !space) preview = tl::make_unexpected(space.error());
  }
  if (!preview) {
    removeStored();
    return preview;
  }
  preview->ID = id;
  preview->TitleGuess = titleFromFilename(filename);
  std::lock_guard l(mu_);
  // From here on the stored file belongs to this entry, and Cancel is what deletes it.
  pending_[id] = Pending{path, *preview};
  return *preview;
}

// An unknown id does nothing. The path is copied out because erase destroys the entry, and the
// file is removed after the lock is released.
void Importer::Cancel(std::string_view id) {
  std::string path;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return;
    path = it->second.path;
    pending_.erase(it);
  }
  std::error_code ec;
  fs::remove(path, ec);
}

Result<int> Importer::Confirm(const util::Context& ctx, std::string_view id, std::string_view title, bool flatten) {
  Pending p;
  {
    std::lock_guard l(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return Errorf("{}", kErrUnknownImport);
    // A copy is taken and the entry stays, so after an error, such as an empty title or a missing
    // flatten, the same id can be confirmed again.
    p = it->second;
  }
  const std::string trimmed = trim(title);
  if (trimmed.empty()) return Errorf("{}", kErrEmptyTitle);
  StagedImport staged;
  staged.seriesDir = LibraryDir + "/" + storage::SanitizeFilename(trimmed);

  std::string layout = p.preview.Layout;
  if (layout == kLayoutAmbiguous) {
    // flatten matters for ambiguous archives only; a clear layout keeps its chapters whatever its
    // value.
    if (!flatten) return Errorf("{}", kErrAmbiguousConfirm);
    layout = kLayoutSingle;
  }
  std::vector<std::string> folders;
  if (layout == kLayoutSingle)
    folders.push_back(std::string(kFirstChapter));
  else
    for (const auto& ch : p.preview.Chapters) folders.push_back(storage::SanitizeFilename(ch.Name));
  for (const auto& f : folders) {
    std::error_code ec;
    // An early look that spares a useless extraction. Commit tests again, as a folder may appear
    // in the meantime.
    if (fs::exists(fs::symlink_status(fs::path(staged.seriesDir) / f, ec)))
      return Errorf("« {} » existe déjà dans la bibliothèque — rien n'a été importé", f);
  }
  // The free space may have shrunk since Inspect.
  TRY(checkSpace(p.preview.ImageBytes));

  ZipPtr za = TRY(openZip(p.path));
  const Classified c = TRY(classify(za.get(), limits_));
  Staging st = TRY(Staging::Create(LibraryDir));
  for (const auto& e : c.images) {
    // Any return from this loop destroys st, which deletes the pages extracted so far.
    TRY(ctx.Err());
    std::string chapter, page;
    if (layout == kLayoutSingle) {
      chapter = std::string(kFirstChapter);
      page = flatName(e.segs);
    } else {
      // Keeps segs[1] within range: previewOf chose this layout because each image had exactly two
      // segments.
      if (e.segs.size() != 2) continue;
      chapter = storage::SanitizeFilename(e.segs[0]);
      page = storage::SanitizeFilename(e.segs[1]);
    }
    std::string finalPath;
    const std::string target = staged.Place(st, chapter, page, finalPath);
    // Both paths are checked before anything is created for this entry.
    if (!insideRoot(LibraryDir, finalPath) || !insideRoot(LibraryDir, target))
      return Errorf("entrée d'archive hors de la bibliothèque : {}", e.raw);
    TRY(mkdirAll(fs::path(target).parent_path().string()));
    if (auto x = extractOne(za.get(), e, target); !x)
      return Error{x.error().kind, fmt::format("extraire {} : {}", e.raw, x.error().message)};
  }
  TRY(staged.Commit(st));
  // Only after a successful Commit are the upload and its entry dropped.
  Cancel(id);
  return int(staged.order.size());
}

// The archive itself is left in place, so a later run meets it again and relies on the existing
// chapter folders to skip it.
Result<InPlaceResult> Importer::ImportInPlace(const util::Context& ctx, std::string_view relPath) {
  const std::string archive = LibraryDir + "/" + std::string(relPath);
  const Preview preview = TRY(inspectArchive(archive, limits_));
  if (preview.Layout == kLayoutAmbiguous) return Errorf("{}", kErrAmbiguousInPlace);
  TRY(checkSpace(preview.ImageBytes));
  const auto parts = split(relPath, '/');
  StagedImport staged;
  std::string single;
  // Before sanitizing, "Foo/Vol_1.cbz" gives series "Foo" with chapter "Vol 1", while "Foo.cbz" at
  // the root gives series "Foo" with the fixed first chapter. single is used in the single layout
  // only.
  if (parts.size() == 2) {
    staged.seriesDir = LibraryDir + "/" + storage::SanitizeFilename(parts[0]);
    single = storage::SanitizeFilename(titleFromFilename(parts[1]));
  } else {
    staged.seriesDir = LibraryDir + "/" + storage::SanitizeFilename(titleFromFilename(parts.back()));
    single = std::string(kFirstChapter);
  }
  ZipPtr za = TRY(openZip(archive));
  const Classified c = TRY(classify(za.get(), limits_));
  Staging st = TRY(Staging::Create(LibraryDir));
  std::set<std::string> skipped;
  for (const auto& e : c.images) {
    TRY(ctx.Err());
    std::string chapter;
    if (preview.Layout == kLayoutSingle) {
      chapter = single;
    } else {
      if (e.segs.size() != 2) continue;
      chapter = storage::SanitizeFilename(e.segs[0]);
    }
    // The library is consulted only until a chapter is staged. skipped is a set, so an existing
    // chapter of 20 pages counts once, and its later pages need no further disk lookup.
    if (!staged.chapters.count(chapter)) {
      std::error_code ec;
      if (skipped.count(chapter) || fs::exists(fs::symlink_status(fs::path(staged.seriesDir) / chapter, ec))) {
        skipped.insert(chapter);
        continue;
      }
    }
    std::string finalPath;
    // The last segment is enough here: ambiguous archives were refused above, so a single layout
    // has its images at the root.
    const std::string target = staged.Place(st, chapter, storage::SanitizeFilename(e.segs.back()), finalPath);
    if (!insideRoot(LibraryDir, finalPath) || !insideRoot(LibraryDir, target))
      return Errorf("entrée d'archive hors de la bibliothèque : {}", e.raw);
    TRY(mkdirAll(fs::path(target).parent_path().string()));
    if (auto x = extractOne(za.get(), e, target); !x)
      return Error{x.error().kind, fmt::format("extraire {} : {}", e.raw, x.error().message)};
  }
  // With nothing new, Commit is not called, so no series folder is created for an archive whose
  // chapters were all skipped.
  if (!staged.order.empty()) TRY(staged.Commit(st));
  InPlaceResult r;
  r.Chapters = int(staged.order.size());
  r.Skipped = int(skipped.size());
  r.Already = r.Chapters == 0 && r.Skipped > 0;
  return r;
}

Result<ScanReport> Importer::ScanLibrary(const util::Context& ctx) {
  const auto found = TRY(DetectArchives(LibraryDir));
  ScanReport rep;
  rep.ArchivesFound = int(found.size());
  for (const auto& rel : found) {
    auto r = ImportInPlace(ctx, rel);
    if (!r) {
      // Ambiguous archives are told from failures by the exact message, so ImportInPlace has to
      // return that text unchanged. Neither case stops the scan.
      if (r.error().message == kErrAmbiguousInPlace)
        rep.Ambiguous.push_back(rel);
      else
        rep.Failed.push_back({rel, r.error().message});
    } else if (r->Already || r->Chapters <= 0) {
      ++rep.AlreadyImported;
    } else {
      // An archive with one new and one existing chapter counts as imported and adds 1 to
      // ChaptersAdded.
      ++rep.ImportedArchives;
      rep.ChaptersAdded += r->Chapters;
    }
  }
  return rep;
}

}  // namespace korvel::cbzimport
