#include "scanner/scanner.hpp"

#include <openssl/evp.h>
#include <sys/stat.h>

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
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) p.FileSize = st.st_size;
  if (auto size = imaging::ReadImageSizeFile(path)) {
    p.Width = size->Width;
    p.Height = size->Height;
  }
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

  repository::Manga manga;
  manga.Slug = slugify(folder);
  manga.Title = folder;
  manga.TitleNormalized = textnorm::Normalize(folder);
  manga.CoverPath = findExplicitCover(seriesDir, folder);
  TRY_WRAP(Mangas->Upsert(ctx, manga), "upsert manga {}", quote(folder));
  const bool storedCoverEmpty = manga.CoverPath.empty();

  std::string fallbackCover;
  int counted = 0;
  for (const auto& chapterFolder : chapters) {
    const fs::path chapterDir = seriesDir / chapterFolder;
    auto files = listDir(chapterDir, false);
    if (!files) return Wrap(files.error(), "read chapter dir {}/{}", folder, chapterFolder);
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
    repository::Chapter ch;
    ch.MangaID = manga.ID;
    ch.ChapterKey = key;
    ch.ChapterNumber = number;
    ch.DirectoryPath = folder + "/" + chapterFolder;
    auto stored = Chapters->Upsert(ctx, ch);
    if (!stored) return Wrap(stored.error(), "upsert chapter {}", quote(chapterFolder));

    std::vector<repository::Page> pages;
    pages.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i) pages.push_back(buildPage(chapterDir, images[i], static_cast<int>(i)));
    TRY_WRAP(Chapters->ReplacePages(ctx, stored->ID, pages), "replace pages for chapter {}", quote(chapterFolder));

    if (fallbackCover.empty()) fallbackCover = folder + "/" + chapterFolder + "/" + images.front();
    ++counted;
  }

  if (storedCoverEmpty && !fallbackCover.empty()) {
    repository::Manga again;
    again.Slug = manga.Slug;
    again.Title = folder;
    again.TitleNormalized = manga.TitleNormalized;
    again.CoverPath = fallbackCover;
    TRY_WRAP(Mangas->Upsert(ctx, again), "set fallback cover for manga {}", quote(folder));
  }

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
