#pragma once
// Series (table mangas). Not found is ErrorKind::NotFound through any wrapping.
#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
class Stmt;
}  // namespace korvel::database

namespace korvel::repository {

struct Manga {
  int64_t ID = 0;
  std::string Slug;
  std::string Title;  // technical title: the folder name
  std::string TitleNormalized;
  std::string OriginalTitle;
  std::string Description;
  std::string Author;
  std::string Artist;
  std::string Status;     // unknown, ongoing, completed, hiatus, cancelled
  std::string CoverPath;  // relative to the library root
  std::vector<std::string> Genres;
  std::string CreatedAt;
  std::string UpdatedAt;
  std::string DisplayTitle;                 // typed by a person; shown instead of Title when set
  std::vector<std::string> MetadataLocked;  // names from MetadataFields

  // The title every listing and sort shows.
  const std::string& Shown() const { return DisplayTitle.empty() ? Title : DisplayTitle; }
};

// Fields that can be entered by hand and locked, in lock-list order.
inline constexpr std::array<std::string_view, 6> MetadataFields{"title",  "author", "artist",
                                                                "status", "genres", "description"};

// Input of the page-aspect sampler.
struct MangaToMeasure {
  int64_t ID = 0;
  std::string Title;
  std::string Slug;
};

// The remote source recorded on a series.
struct MangaSourceInfo {
  std::string ProviderID;
  std::string RemoteID;
  std::string Name;
  std::string Language;
};

// A series row as the library list reads it: what the list shows or filters
// on, with its counts, viewed in the statement's row (valid during the callback).
struct ListedManga {
  int64_t ID = 0;
  std::string_view Slug;
  std::string_view Title;  // the folder name
  std::string_view DisplayTitle;
  std::string_view Author;
  std::string_view Status;
  bool HasCover = false;
  std::string_view UpdatedAt;
  std::vector<std::string> MetadataLocked;
  bool Archived = false;
  int64_t UnreadCount = 0;  // chapters without a completed reading, as UnreadCounts
  MangaSourceInfo Source;   // empty ProviderID: none stored (as MangaSources leaves it out)

  std::string_view Shown() const { return DisplayTitle.empty() ? Title : DisplayTitle; }
};

// A change typed by a person, applied as a whole or not at all.
struct ManualEdit {
  std::vector<std::string> unlock;            // fields handed back to automatic filling, first
  std::map<std::string, std::string> fields;  // title, author, artist, status, description
  std::optional<std::vector<std::string>> genres;
  std::optional<MangaSourceInfo> source;  // all empty: the recorded source is removed
};
// The part of a ManualEdit that failed.
enum class ManualEditStep : uint8_t { Unlock, Fields, Source };

// Columns read by scanManga, in its order, for queries over mangas.
inline constexpr std::string_view kMangaColumns =
    "id, slug, title, title_normalized, original_title, description, author, artist, status, "
    "cover_path, genres, created_at, updated_at, display_title, metadata_locked";
// Reads the current row of a statement selecting kMangaColumns from column `first` on.
Manga scanManga(const database::Stmt& st, int first = 0);

class MangaRepository {
 public:
  explicit MangaRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // Inserts by slug or, for an existing slug, updates only title,
  // title_normalized, cover_path (unless the cover is locked) and updated_at.
  // On success m holds the stored row. An empty Status becomes "unknown".
  Result<void> Upsert(const util::Context& ctx, Manga& m);
  Result<Manga> GetByID(const util::Context& ctx, int64_t id);
  Result<Manga> GetBySlug(const util::Context& ctx, std::string_view slug);
  // query must be normalised (textnorm::Normalize). Empty: every series by
  // shown title; otherwise the matching series, best score first.
  Result<std::vector<Manga>> List(const util::Context& ctx, std::string_view query);
  // List, keeping only series that have at least one chapter.
  Result<std::vector<Manga>> ListWithChapters(const util::Context& ctx, std::string_view query);
  // Every series that has at least one chapter, in no particular order, each
  // handed to fn; fn returns false to stop. One statement, no record kept:
  // the library list builds its items straight from the rows.
  Result<void> EachWithChapters(const util::Context& ctx, const std::function<bool(const ListedManga&)>& fn);
  // How many series there are, chapters or not (to size a list of them).
  Result<int64_t> Count(const util::Context& ctx);
  // The database's write generation (database::Db::Generation).
  uint64_t DataGeneration();
  Result<void> Delete(const util::Context& ctx, int64_t id);

  // Metadata a source knows: description, author, artist, status and genres
  // of m, each written only when not empty (status also not "unknown") and
  // not locked by hand.
  Result<void> UpdateMetadata(const util::Context& ctx, int64_t id, const Manga& m);
  // Values typed by a person; each written field (and genres when given) is locked.
  Result<void> SetManualMetadata(const util::Context& ctx, int64_t id, const std::map<std::string, std::string>& fields,
                                 const std::vector<std::string>& genres, bool genresGiven);
  Result<void> ClearMetadataLock(const util::Context& ctx, int64_t id, std::string_view field);
  // Unlocks, then hand-entered fields (SetManualMetadata), then the source,
  // in one transaction: when any write fails nothing is kept, and failedAt
  // says which part failed (an unknown series fails the first part given).
  Result<void> ApplyManualEdit(const util::Context& ctx, int64_t id, const ManualEdit& edit,
                               ManualEditStep& failedAt);

  // Sets the cover and locks it against scans.
  Result<void> SetCover(const util::Context& ctx, int64_t id, std::string_view path);
  Result<void> SetArchived(const util::Context& ctx, int64_t id, bool archived);
  Result<std::set<int64_t>> ArchivedIDs(const util::Context& ctx);
  Result<void> SetSource(const util::Context& ctx, int64_t id, std::string_view providerID, std::string_view remoteID,
                         std::string_view name, std::string_view language);
  // Every series with a recorded source.
  Result<std::map<int64_t, MangaSourceInfo>> MangaSources(const util::Context& ctx);

  // Series never measured (page_aspect 0) that have chapters, by id, at most limit.
  Result<std::vector<MangaToMeasure>> DueForPageAspect(const util::Context& ctx, int limit);
  Result<void> SetPageAspect(const util::Context& ctx, int64_t id, double ratio);
  // 0 when the series does not exist.
  Result<double> PageAspect(const util::Context& ctx, int64_t id);

  // Series id → chapters not completed; series without chapters are absent.
  Result<std::map<int64_t, int64_t>> UnreadCounts(const util::Context& ctx);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
