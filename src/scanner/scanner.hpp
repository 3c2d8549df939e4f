#pragma once
// Turns the library folder tree into series, chapter and page records.
//
// Layout: <root>/<series>/<chapter>/<page image>. Hidden entries (leading ".")
// at the root and among chapter folders are skipped; an optional
// <series>/cover.<image extension> is the explicit cover. A scan only inserts
// and updates; it never deletes.
//
// Each chapter is stored with a stamp of what the scan saw of its folder (the
// directory entry and every page file's identity, size and times). A later
// scan that sees the same stamp leaves that chapter and its pages as they
// are, page ids included: its rows already hold what reading it again would
// write. So a rescan of an unchanged library lists folders and stats files,
// and reads no image header.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "scanner/natural_order.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::util {
class Logger;
}
namespace korvel::repository {
class MangaRepository;
class ChapterRepository;
struct Page;
}  // namespace korvel::repository

namespace korvel::scanner {

// The scan report.
struct Result {
  int MangasScanned = 0;              // series with at least one chapter registered
  int ChaptersScanned = 0;            // chapter folders registered (with at least one page)
  std::vector<std::string> Warnings;  // one line per skipped folder, in visiting order
};

struct ImageExtension {
  std::string_view Extension;  // lower case, with the dot
  std::string_view MimeType;
};
// The page file extensions, in the order explicit covers are looked for.
extern const std::vector<ImageExtension> imageExtensions;
// MIME type of a file name's extension (compared case-insensitively), or empty
// when it is not a page image.
std::string_view MimeTypeFor(std::string_view filename);

// Key and number of a chapter folder: the leftmost "\d+(\.\d+)?" without its
// leading zeros ("Chapter 012.50" → "12.50", 12.5), else the whole name and no number.
std::pair<std::string, std::optional<double>> parseChapterKey(std::string_view folder);

// Lower case, runs outside [a-z0-9] collapsed to "-", trimmed of "-". A name
// left with nothing (Japanese titles, punctuation only) gets "s-" and 12 hex
// digits of the SHA-256 of its NFC form, so each such folder keeps its own series.
std::string slugify(std::string_view name);

struct SeriesRead;  // a series folder read from disk, not yet written (scanner.cpp)

class Scanner {
 public:
  Scanner(std::string libraryRoot, std::shared_ptr<repository::MangaRepository> mangas,
          std::shared_ptr<repository::ChapterRepository> chapters, std::shared_ptr<util::Logger> log = nullptr)
      : LibraryRoot(std::move(libraryRoot)),
        Mangas(std::move(mangas)),
        Chapters(std::move(chapters)),
        Log(std::move(log)) {}

  // Scans every series folder; a missing root is an empty library. The first
  // failing series stops the scan (series already written stay written).
  korvel::Result<Result> Scan(const util::Context& ctx);
  // Scans one series folder, given by its name under the root.
  korvel::Result<Result> ScanManga(const util::Context& ctx, std::string_view folder);
  // Indexes one chapter folder just added to a series folder, leaving the
  // series' other chapters (their rows and page ids, which readers hold) as
  // they are; a series not indexed yet is scanned whole. A chapter folder
  // whose key belongs to another indexed chapter folder that still exists is
  // not written (a warning says so).
  korvel::Result<Result> ScanNewChapter(const util::Context& ctx, std::string_view folder,
                                        std::string_view chapterFolder);

  std::string LibraryRoot;
  std::shared_ptr<repository::MangaRepository> Mangas;
  std::shared_ptr<repository::ChapterRepository> Chapters;
  std::shared_ptr<util::Logger> Log;  // may be null
  // Off: every chapter folder is read and written, stamp or not.
  bool SkipUnchanged = true;
  // A file changed this shortly before the scan looks at it could change again
  // within the same timestamp tick (coarse on some file systems) without its
  // stamp showing it: its chapter is stored without a stamp, so it is read
  // again next time.
  std::chrono::nanoseconds SettleTime = std::chrono::seconds(2);

 private:
  korvel::Result<void> writePending(const util::Context& ctx, std::vector<SeriesRead>& pending, Result& report);
};

}  // namespace korvel::scanner
