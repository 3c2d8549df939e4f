#include "scanner/scanner.hpp"

#include <openssl/evp.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <system_error>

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

// Names of the entries of dir: directories only (not followed through
// symbolic links) or non-directories only.
korvel::Result<std::vector<std::string>> listDir(const fs::path& dir, bool directories) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Error{ec == std::errc::no_such_file_or_directory ? ErrorKind::NotFound : ErrorKind::Other,
                       fmt::format("{}: {}", dir.string(), ec.message())};
  std::vector<std::string> out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    bool isDir = it->is_directory(sec) && !it->is_symlink(sec);
    if (isDir == directories) out.push_back(it->path().filename().string());
  }
  if (ec) return Error{ErrorKind::Other, fmt::format("{}: {}", dir.string(), ec.message())};
  return out;
}

std::string findExplicitCover(const fs::path& seriesDir, const std::string& folder) {
  for (const auto& ext : imageExtensions) {
    std::string name = "cover" + std::string(ext.Extension);
    struct stat st;
    if (::stat((seriesDir / name).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) return folder + "/" + name;
  }
  return {};
}

repository::Page buildPage(const fs::path& dir, const std::string& filename, int index) {
  repository::Page p;
  p.PageIndex = index;
  p.Filename = filename;
  p.MimeType = std::string(MimeTypeFor(filename));
  std::string path = (dir / filename).string();
  // One open serves both the size and the header.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) p.FileSize = st.st_size;
    return p;
  }
  struct stat st;
  if (::fstat(fd, &st) == 0) p.FileSize = st.st_size;
  if (auto size = imaging::ReadImageSizeFd(fd)) {
    p.Width = size->Width;
    p.Height = size->Height;
  }
  ::close(fd);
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
  auto names = listDir(LibraryRoot, true);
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
  const fs::path seriesDir = fs::path(LibraryRoot) / folder;
  auto listed = listDir(seriesDir, true);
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
    const fs::path chapterDir = seriesDir / chapterFolder;
    auto files = listDir(chapterDir, false);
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

    auto [key, number] = parseChapterKey(chapterFolder);
    Write w;
    w.chapter.ChapterKey = key;
    w.chapter.ChapterNumber = number;
    w.chapter.DirectoryPath = folder + "/" + chapterFolder;
    w.pages.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i)
      w.pages.push_back(buildPage(chapterDir, images[i], static_cast<int>(i)));
    writes.push_back(std::move(w));
    writeFolders.push_back(&chapterFolder);
    if (fallbackCover.empty()) fallbackCover = folder + "/" + chapterFolder + "/" + images.front();
  }

  repository::Manga manga;
  manga.Slug = slugify(folder);
  manga.Title = folder;
  manga.TitleNormalized = textnorm::Normalize(folder);
  // The explicit cover, else the first page; a locked cover is kept by Upsert.
  manga.CoverPath = findExplicitCover(seriesDir, folder);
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
