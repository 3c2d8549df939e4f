#pragma once
// Changes to one series: what a person types, what a source knows about it,
// its cover, favourite mark, archive flag and categories, its deletion (row
// and folder), and the library's sort. Handlers parse and answer; the rules
// live here.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "repository/category_repository.hpp"
#include "repository/manga_repository.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class ChapterRepository;
class PageFileRepository;
class FavoriteRepository;
class SettingsRepository;
class DownloadJobRepository;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
class Aggregator;
struct RemoteManga;
}  // namespace korvel::source
namespace korvel::storage {
class Storage;
}

namespace korvel::catalogue {

// Library sorts a person may choose.
bool ValidLibrarySort(std::string_view sort);

// What a person typed about a series; an absent member is not given.
struct ManualMetadata {
  std::optional<std::string> title, author, artist, status, description;
  std::optional<std::vector<std::string>> genres;
  std::vector<std::string> unlock;
  std::optional<std::string> source;  // "local", or "" to forget the recorded one
};

// Which part of an edit failed, so the caller can say what could not be done.
enum class EditStep : uint8_t {
  Refused,        // the request itself is not acceptable (nothing was changed)
  Series,         // reading the series (NotFound when it does not exist)
  Unlock,         // handing a field back to automatic filling
  Fields,         // writing metadata
  Source,         // recording the source
  Provider,       // the provider is not registered
  Remote,         // the source failed to answer
  NoSources,      // nothing to search
  Page,           // reading the page (NotFound when it does not exist)
  PageMismatch,   // the page belongs to another series
  Cover,          // writing the cover
  Favorite,       // adding or removing the favourite mark
  Archive,        // writing the archive flag
  Categories,     // no category store
  CategoriesSave,
  CategoriesRead,
  Folder,         // the series folder could not be located inside the library
  Files,          // deleting the folder failed
  Row,            // deleting the row failed
  Settings,       // no settings store
  SortSave,
};
struct EditFailure {
  EditStep step;
  Error error;
};
template <class T>
using EditOutcome = tl::expected<T, EditFailure>;

// Answer of a metadata import or refresh.
struct MetadataUpdate {
  bool updated = false;
  std::string reason;            // "no_match" or "no_metadata" when not updated
  bool source_recorded = false;  // the import recorded the source on the series
};

class SeriesEditor {
 public:
  // jobs, categories, settings and aggregator may be null: what they serve is
  // then unavailable (or, for the download history, left alone).
  SeriesEditor(std::shared_ptr<repository::MangaRepository> mangas,
               std::shared_ptr<repository::ChapterRepository> chapters,
               std::shared_ptr<repository::PageFileRepository> pageFiles,
               std::shared_ptr<repository::FavoriteRepository> favorites,
               std::shared_ptr<repository::CategoryRepository> categories,
               std::shared_ptr<repository::SettingsRepository> settings,
               std::shared_ptr<repository::DownloadJobRepository> jobs, std::shared_ptr<source::Registry> registry,
               std::shared_ptr<source::Aggregator> aggregator, std::shared_ptr<const storage::Storage> storage,
               std::shared_ptr<util::Logger> log);

  // The whole request is checked before anything is written, then applied in
  // one transaction: a refused or failed request changes nothing.
  EditOutcome<void> SetManualMetadata(const util::Context& ctx, int64_t id, const ManualMetadata& m);
  // Metadata of a remote series chosen by the person, and its source recorded.
  EditOutcome<MetadataUpdate> MetadataFromSource(const util::Context& ctx, int64_t id, const std::string& providerID,
                                                 const std::string& remoteID);
  // Metadata of the remote series whose title best matches the folder title.
  EditOutcome<MetadataUpdate> RefreshMetadata(const util::Context& ctx, int64_t id);
  // A page of the series becomes its cover, locked against scans.
  EditOutcome<void> SetCover(const util::Context& ctx, int64_t id, int64_t pageID);
  EditOutcome<void> SetFavorite(const util::Context& ctx, int64_t id, bool favorite);
  EditOutcome<void> SetArchived(const util::Context& ctx, int64_t id, bool archived);
  // Every category with its number of series; empty without a category store.
  EditOutcome<std::vector<repository::CategoryCount>> Categories(const util::Context& ctx);
  // The stored names after the change.
  EditOutcome<std::vector<std::string>> SetCategories(const util::Context& ctx, int64_t id,
                                                      const std::vector<std::string>& names);
  // The folder first (inside the library root only; a link is removed, never
  // followed), then the row; the download history of the series goes last.
  EditOutcome<void> Delete(const util::Context& ctx, int64_t id);
  // The caller has checked the value with ValidLibrarySort.
  EditOutcome<void> SetLibrarySort(const util::Context& ctx, const std::string& sort);

  bool HasSettings() const { return settings_ != nullptr; }
  bool HasCategories() const { return categories_ != nullptr; }
  bool HasSources() const { return aggregator_ != nullptr; }

 private:
  std::optional<source::RemoteManga> bestMetadataMatch(const util::Context& ctx, const std::string& folderTitle);

  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<repository::PageFileRepository> pageFiles_;
  std::shared_ptr<repository::FavoriteRepository> favorites_;
  std::shared_ptr<repository::CategoryRepository> categories_;
  std::shared_ptr<repository::SettingsRepository> settings_;
  std::shared_ptr<repository::DownloadJobRepository> jobs_;
  std::shared_ptr<source::Registry> registry_;
  std::shared_ptr<source::Aggregator> aggregator_;
  std::shared_ptr<const storage::Storage> storage_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::catalogue
