#include "scanner/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <system_error>
#include <utility>

#include "imaging/header_size.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "textnorm/textnorm.hpp"
#include "util/log.hpp"

namespace korvel::scanner {
namespace fs = std::filesystem;

const std::vector<ImageExtension> imageExtensions{
    {".jpg", "image/jpeg"}, {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"},  {".jfif", "image/jpeg"},
    {".png", "image/png"},  {".apng", "image/apng"}, {".gif", "image/gif"},   {".webp", "image/webp"},
    {".jp2", "image/jp2"},  {".avif", "image/avif"}, {".heic", "image/heic"}, {".heif", "image/heif"},
    {".jxl", "image/jxl"},  {".bmp", "image/bmp"},   {".tif", "image/tiff"},  {".tiff", "image/tiff"},
    {".svg", "image/svg+xml"},
};

namespace {

// Pages per write run: bounds how long one run holds the shared connection.
constexpr size_t kBatchPages = 2000;

bool hidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

std::string quote(std::string_view s) { return fmt::format("{:?}", s); }

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 15]);
  }
  return out;
}

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// An open directory. Its files are opened relative to it, so a page costs the
// lookup of one name rather than of its whole path from the root.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept : d_(std::exchange(o.d_, nullptr)) {}
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (d_) ::closedir(d_);
  }

  // at: the directory the name is relative to (AT_FDCWD for a path);
  // shown: the path for error texts.
  static korvel::Result<Dir> Open(int at, const std::string& name, const std::string& shown) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(shown, errno);
    Dir d;
    d.d_ = ::fdopendir(fd);
    if (!d.d_) {
      int err = errno;
      ::close(fd);
      return failure(shown, err);
    }
    return d;
  }

  int Fd() const { return ::dirfd(d_); }

  // Names of the entries: directories only (not followed through symbolic
  // links) or non-directories only.
  korvel::Result<std::vector<std::string>> List(bool directories, const std::string& shown) {
    std::vector<std::string> out;
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d_);
      if (!e) {
        if (errno != 0) return failure(shown, errno);
        return out;
      }
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      bool isDir = e->d_type == DT_DIR;
      if (e->d_type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(Fd(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir == directories) out.emplace_back(name);
    }
  }

 private:
  static Error failure(const std::string& shown, int err) {
    return Error{err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, fmt::format("{}: {}", shown, errnoText(err))};
  }
  DIR* d_ = nullptr;
};

std::string findExplicitCover(int seriesFd, const std::string& folder) {
  for (const auto& ext : imageExtensions) {
    std::string name = "cover" + std::string(ext.Extension);
    struct stat st;
    if (::fstatat(seriesFd, name.c_str(), &st, 0) == 0 && !S_ISDIR(st.st_mode)) return folder + "/" + name;
  }
  return {};
}

// An open page file whose reads stop at the size known from fstat, so a file
// shorter than the header block costs one read, not a second one that finds its end.
class PageFile : public imaging::ByteSource {
 public:
  PageFile(int fd, uint64_t size) : fd_(fd), size_(size) {}
  size_t ReadAt(uint64_t off, void* buf, size_t n) override {
    if (off >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - off));
    size_t got = 0;
    while (got < n) {
      ssize_t k = ::pread(fd_, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    return got;
  }

 private:
  int fd_;
  uint64_t size_;
};

repository::Page buildPage(int dirFd, std::string filename, int index) {
  repository::Page p;
  p.PageIndex = index;
  p.MimeType = std::string(MimeTypeFor(filename));
  // One open serves both the size and the header. Non-blocking, so a FIFO
  // named like an image cannot hang the scan waiting for a writer.
  int fd = ::openat(dirFd, filename.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  struct stat st;
  if (fd < 0) {
    if (::fstatat(dirFd, filename.c_str(), &st, 0) == 0) p.FileSize = st.st_size;
  } else {
    uint64_t size = std::numeric_limits<uint64_t>::max();
    if (::fstat(fd, &st) == 0) {
      p.FileSize = st.st_size;
      size = static_cast<uint64_t>(st.st_size);
    }
    PageFile src(fd, size);
    if (auto dims = imaging::ReadImageSize(src)) {
      p.Width = dims->Width;
      p.Height = dims->Height;
    }
    ::close(fd);
  }
  p.Filename = std::move(filename);
  return p;
}

}  // namespace

std::string_view MimeTypeFor(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(filename.substr(dot));
  if (ext.size() > 6) return {};
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : imageExtensions)
    if (e.Extension == ext) return e.MimeType;
  return {};
}

std::pair<std::string, std::optional<double>> parseChapterKey(std::string_view folder) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t start = 0;
  while (start < folder.size() && !isDigit(folder[start])) ++start;
  if (start == folder.size()) return {std::string(folder), std::nullopt};
  size_t end = start;
  while (end < folder.size() && isDigit(folder[end])) ++end;
  if (end + 1 < folder.size() && folder[end] == '.' && isDigit(folder[end + 1])) {
    end += 1;
    while (end < folder.size() && isDigit(folder[end])) ++end;
  }
  std::string match(folder.substr(start, end - start));
  double number = std::strtod(match.c_str(), nullptr);
  if (std::isinf(number)) return {std::string(folder), std::nullopt};
  size_t zeros = match.find_first_not_of('0');
  std::string key = zeros == std::string::npos ? std::string() : match.substr(zeros);
  if (key.empty() || key[0] == '.') key.insert(0, "0");
  return {key, number};
}

std::string slugify(std::string_view name) {
  std::string lower = textnorm::Lower(name);
  std::string slug;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !slug.empty()) slug.push_back('-');
      dash = false;
      slug.push_back(c);
    } else {
      dash = true;
    }
  }
  if (slug.empty()) {
    // Without this every such folder would address one shared record and their
    // chapters would overwrite each other.
    slug = "s-" + sha256Hex(textnorm::NFC(name)).substr(0, 12);
  }
  return slug;
}

korvel::Result<Result> Scanner::Scan(const util::Context& ctx) {
  Result report;
  auto root = Dir::Open(AT_FDCWD, LibraryRoot, LibraryRoot);
  auto names = root ? root->List(true, LibraryRoot) : tl::make_unexpected(root.error());
  if (!names) {
    if (names.error().Is(ErrorKind::NotFound)) return report;
    return Wrap(names.error(), "read library root {}", LibraryRoot);
  }
  std::sort(names->begin(), names->end());
  for (const auto& name : *names) {
    if (hidden(name)) continue;
    TRY(scanSeries(ctx, name, report));
  }
  return report;
}

korvel::Result<Result> Scanner::ScanManga(const util::Context& ctx, std::string_view folder) {
  // A folder name, never a path: separators would reach outside the series level.
  if (folder.empty() || hidden(folder) || folder.find('/') != std::string_view::npos ||
      folder.find('\\') != std::string_view::npos)
    return Error{ErrorKind::Invalid, fmt::format("scan manga: nom de dossier invalide {}", quote(folder))};
  Result report;
  TRY(scanSeries(ctx, std::string(folder), report));
  return report;
}

korvel::Result<void> Scanner::scanSeries(const util::Context& ctx, const std::string& folder, Result& report) {
  const std::string seriesPath = (fs::path(LibraryRoot) / folder).string();
  auto seriesDir = Dir::Open(AT_FDCWD, seriesPath, seriesPath);
  auto listed = seriesDir ? seriesDir->List(true, seriesPath) : tl::make_unexpected(seriesDir.error());
  if (!listed) return Wrap(listed.error(), "read manga dir {}", folder);
  std::vector<std::string> chapters;
  for (auto& n : *listed)
    if (!hidden(n)) chapters.push_back(std::move(n));
  if (chapters.empty()) {
    report.Warnings.push_back(fmt::format("manga {} has no chapter subdirectories, skipped", quote(folder)));
    return {};
  }
  SortStrings(chapters);

  // Every chapter folder is read from disk before anything is written, so the
  // shared connection is held only for the writes, the series is written once
  // with its final cover, and commits stay few.
  using Write = repository::ChapterRepository::ChapterWrite;
  std::vector<Write> writes;
  std::vector<const std::string*> writeFolders;
  std::optional<Error> listFailure;  // reported after the chapters before it are written
  std::string fallbackCover;
  for (const auto& chapterFolder : chapters) {
    const std::string chapterPath = seriesPath + "/" + chapterFolder;
    auto chapterDir = Dir::Open(seriesDir->Fd(), chapterFolder, chapterPath);
    auto files = chapterDir ? chapterDir->List(false, chapterPath) : tl::make_unexpected(chapterDir.error());
    if (!files) {
      listFailure = Wrap(files.error(), "read chapter dir {}/{}", folder, chapterFolder);
      break;
    }
    std::vector<std::string> images;
    for (auto& f : *files)
      if (!MimeTypeFor(f).empty()) images.push_back(std::move(f));
    if (images.empty()) {
      report.Warnings.push_back(
          fmt::format("chapter {} of manga {} has no images, skipped", quote(chapterFolder), quote(folder)));
      continue;
    }
    SortStrings(images);
    if (fallbackCover.empty()) fallbackCover = folder + "/" + chapterFolder + "/" + images.front();

    auto [key, number] = parseChapterKey(chapterFolder);
    Write w;
    w.chapter.ChapterKey = key;
    w.chapter.ChapterNumber = number;
    w.chapter.DirectoryPath = folder + "/" + chapterFolder;
    w.pages.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i)
      w.pages.push_back(buildPage(chapterDir->Fd(), std::move(images[i]), static_cast<int>(i)));
    writes.push_back(std::move(w));
    writeFolders.push_back(&chapterFolder);
  }

  repository::Manga manga;
  manga.Slug = slugify(folder);
  manga.Title = folder;
  manga.TitleNormalized = textnorm::Normalize(folder);
  // The explicit cover, else the first page; a locked cover is kept by Upsert.
  manga.CoverPath = findExplicitCover(seriesDir->Fd(), folder);
  if (manga.CoverPath.empty()) manga.CoverPath = fallbackCover;
  TRY_WRAP(Mangas->Upsert(ctx, manga), "upsert manga {}", quote(folder));

  int counted = 0;
  for (size_t start = 0; start < writes.size();) {
    // Runs of about kBatchPages pages bound how long one run holds the connection.
    std::vector<Write> run;
    size_t pages = 0, end = start;
    while (end < writes.size() && (end == start || pages < kBatchPages)) {
      writes[end].chapter.MangaID = manga.ID;
      pages += writes[end].pages.size();
      run.push_back(std::move(writes[end++]));
    }
    repository::ChapterRepository::WriteFailure failed;
    auto written = Chapters->WriteChapters(ctx, run, &failed);
    if (!written) {
      const auto& name = *writeFolders[start + failed.index];
      if (failed.inPages) return Wrap(written.error(), "replace pages for chapter {}", quote(name));
      return Wrap(written.error(), "upsert chapter {}", quote(name));
    }
    counted += static_cast<int>(run.size());
    start = end;
  }
  if (listFailure) return *listFailure;

  if (counted > 0) {
    report.MangasScanned += 1;
    report.ChaptersScanned += counted;
    if (Log) Log->Info("library_manga_scanned", {{"manga", folder}, {"chapters", counted}});
  } else {
    report.Warnings.push_back(
        fmt::format("manga {} had only empty chapter directories, no chapters registered", quote(folder)));
  }
  return {};
}

}  // namespace korvel::scanner
