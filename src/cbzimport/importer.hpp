#pragma once
// Turns ZIP archives of images (CBZ or ZIP) into series folders of the
// library: uploads inspected into a preview and confirmed later, and
// archives dropped into the library folder imported where they lie.
//
// Archives are outside input. Entry names never lead out of the library, link
// entries are refused, and the number of entries, each image's size and the
// total are capped (an image that inflates past its declared size stops the
// import). Each import is extracted into a staging folder inside the library
// (hidden from the scanner) and its chapter folders are renamed into place
// only once all of them are complete: a failure leaves no chapter behind.
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::cbzimport {

inline constexpr std::string_view kLayoutSingle = "single";
inline constexpr std::string_view kLayoutChapters = "chapters";
inline constexpr std::string_view kLayoutAmbiguous = "ambiguous";

// Folder of the library root where imports are staged; hidden (leading dot)
// so the scanner never reads a half-extracted import.
inline constexpr std::string_view kStagingDirName = ".korvel-import";

// Error texts the callers compare against.
inline constexpr std::string_view kErrUnreadable = "archive illisible (ZIP/CBZ attendu)";
inline constexpr std::string_view kErrNoImage = "aucune image dans cette archive";
inline constexpr std::string_view kErrUnknownImport = "import inconnu ou expiré";
inline constexpr std::string_view kErrEmptyTitle = "titre vide";
inline constexpr std::string_view kErrAmbiguousConfirm =
    "structure ambiguë : choisis « tout en un chapitre » ou annule";
inline constexpr std::string_view kErrAmbiguousInPlace = "structure ambiguë";

struct ChapterPreview {
  std::string Name;
  int Pages = 0;
};

struct Preview {
  std::string ID;
  std::string TitleGuess;
  std::string Layout;
  std::vector<ChapterPreview> Chapters;
  int TotalPages = 0;
  // Not sent: the declared uncompressed bytes of the images, checked against
  // the free space again when the import is confirmed.
  uint64_t ImageBytes = 0;
};

struct InPlaceResult {
  int Chapters = 0;  // chapter folders written by this run
  int Skipped = 0;   // chapter folders that already existed, left alone
  bool Already = false;
};

struct FailedArchive {
  std::string Path;
  std::string Reason;
};

struct ScanReport {
  int ArchivesFound = 0;
  int ImportedArchives = 0;
  int ChaptersAdded = 0;
  int AlreadyImported = 0;
  std::vector<std::string> Ambiguous;
  std::vector<FailedArchive> Failed;
};

// What an archive may hold.
struct Limits {
  uint64_t max_entries = 100000;
  uint64_t max_entry_bytes = 256ull << 20;  // one image, uncompressed
  // Bytes that must stay free on the library's volume after the import
  // (the storage guard's minimum); read at each inspection and confirmation.
  std::function<uint64_t()> min_free_bytes = [] { return uint64_t(2048) << 20; };
  // Free bytes of the volume holding a path.
  std::function<Result<uint64_t>(const std::string&)> free_bytes;  // empty: statvfs
};

class Importer {
 public:
  Importer(std::string tmpDir, std::string libraryDir, Limits limits = {});

  // Stores the upload (through store, which writes it to the path it is
  // given) and inspects it. On any failure nothing stays in TmpDir.
  Result<Preview> Inspect(std::string_view filename, const std::function<Result<void>(const std::string&)>& store);
  // Extracts a pending upload under title; the number of chapter folders written.
  Result<int> Confirm(const util::Context& ctx, std::string_view id, std::string_view title, bool flatten);
  void Cancel(std::string_view id);
  // Imports an archive that lies in the library (path relative to LibraryDir, "/"-separated).
  Result<InPlaceResult> ImportInPlace(const util::Context& ctx, std::string_view relPath);
  // Every archive of the library folder (root and one folder down), imported where it lies.
  Result<ScanReport> ScanLibrary(const util::Context& ctx);

  const std::string TmpDir;
  const std::string LibraryDir;

 private:
  struct Pending {
    std::string path;
    Preview preview;
  };
  Result<void> checkSpace(uint64_t imageBytes) const;

  Limits limits_;
  std::mutex mu_;
  std::map<std::string, Pending, std::less<>> pending_;
};

// Relative paths ("/"-separated) of the .cbz and .zip files at the library
// root or one folder below it, in lexical order.
Result<std::vector<std::string>> DetectArchives(const std::string& libraryDir);

// The preview of an archive on disk, without ID and TitleGuess.
Result<Preview> inspectArchive(const std::string& zipPath, const Limits& limits = {});

// "My_Series.v01.cbz" gives "My Series v01".
std::string titleFromFilename(std::string_view name);

// 32 lower-case hexadecimal characters from 16 random bytes.
std::string randomID();

// Whether target lies strictly inside root (both clean and absolute).
bool insideRoot(std::string_view root, std::string_view target);

// A page file name not yet in used: name itself, else "stem-2.ext", "stem-3.ext", …
std::string uniquePageName(const std::string& name, const std::function<bool(const std::string&)>& used);

// Empties what an earlier run left behind: every file of tmpDir and the
// staging folder of the library. Errors are ignored (best effort at start).
void RemoveLeftovers(const std::string& tmpDir, const std::string& libraryDir);

}  // namespace korvel::cbzimport
