#pragma once
// The series catalogue: what the library list and a series' detail are made
// of, gathered from the repositories — filters, sort and groups, where each
// series came from, the reader's progress. Handlers only turn its records
// into JSON.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <tl/expected.hpp>

#include "repository/download_job_repository.hpp"
#include "repository/manga_repository.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class ChapterRepository;
class ProgressRepository;
class FavoriteRepository;
class CategoryRepository;
class SettingsRepository;
class FollowRepository;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
}

namespace korvel::catalogue {

// Where the reader stands in a series: its most relevant progress row.
struct ProgressSummary {
  int64_t chapter_id = 0;
  int64_t page_index = 0;
  double scroll_ratio = 0;
  bool completed = false;
  std::string chapter_key;
  std::string device_name;
};

// A source as the reader shows it.
struct SourceLabel {
  std::string provider_id;
  std::string name;
  std::string language;
};

// The remote series a local one was downloaded from.
struct SourceRef {
  std::string provider_id;
  std::string remote_manga_id;
  std::string source_name;  // internal only, never shown as is
};

struct SeriesItem {
  int64_t id = 0;
  std::string slug;
  std::string title;
  std::string author;
  std::string status;
  std::string cover_url;
  bool favorite = false;
  std::string updated_at;
  std::optional<ProgressSummary> progress;
  bool is_completed = false;
  std::optional<SourceLabel> source;
  int64_t unread_count = 0;
  int64_t pending_chapters = 0;
  bool archived = false;
  std::vector<std::string> categories;
  std::string folder_title;
  std::vector<std::string> metadata_locked;
};

// The fields of an item that come from the series row itself.
SeriesItem ItemOf(bool favorite, const repository::Manga& m);
SeriesItem ItemOf(bool favorite, const repository::ListedManga& m);

struct ListQuery {
  std::string text;            // search text as typed; empty: the whole library, sorted and grouped
  bool archived_only = false;  // the archive instead of the library
  std::string category;        // empty: every category

  bool operator==(const ListQuery&) const = default;
};

struct Library {
  std::vector<SeriesItem> items;
  std::string sort;  // the sort mode in force
};

struct ChapterLine {
  int64_t id = 0;
  std::string chapter_key;
  std::optional<double> chapter_number;
  std::string title;
  int64_t page_count = 0;
  bool read = false;
  int64_t page_index = 0;  // where the reader stopped; 0 when never opened
  bool started = false;    // opened and not finished
};

struct SeriesDetail {
  SeriesItem item;  // unread_count and pending_chapters left at zero
  repository::Manga series;
  std::vector<ChapterLine> chapters;
  size_t volume_count = 0;
  std::string latest_chapter_at;  // latest publication date; empty when none
  std::optional<SourceRef> source_ref;
  bool followed = false;
  int64_t pending_chapters = 0;
};

// Which read failed, so the caller can say what could not be loaded.
enum class Step : uint8_t { Series, Chapters, Favorites, Progress };
struct Failure {
  Step step;
  Error error;
};
template <class T>
using Outcome = tl::expected<T, Failure>;

// Series title → the source of its latest completed download. A download is
// known by its remote title and by that title made a folder name (what the
// downloader named the series' folder); the first (most recent) one wins.
using TitleSources = std::map<std::string, repository::CompletedSourceRef, std::less<>>;
TitleSources IndexByTitle(const std::vector<repository::CompletedSourceRef>& refs);

class SeriesCatalogue {
 public:
  // follows, progress, jobs, categories, settings and registry may be null:
  // what they would add is then left out.
  SeriesCatalogue(std::shared_ptr<repository::MangaRepository> mangas,
                  std::shared_ptr<repository::ChapterRepository> chapters,
                  std::shared_ptr<repository::FavoriteRepository> favorites,
                  std::shared_ptr<repository::ProgressRepository> progress,
                  std::shared_ptr<repository::DownloadJobRepository> jobs,
                  std::shared_ptr<repository::CategoryRepository> categories,
                  std::shared_ptr<repository::SettingsRepository> settings,
                  std::shared_ptr<repository::FollowRepository> follows, std::shared_ptr<source::Registry> registry);

  // The library (or the archive): filtered; without search text, sorted by
  // the stored mode then grouped (favourites, in progress, the rest).
  Outcome<Library> List(const util::Context& ctx, const ListQuery& q) const;
  // All List reads, as one value that moves on with every database write and
  // every source come or gone. Taken before List, it names a state the list
  // is at least as new as: an answer kept under it is right while it holds.
  struct Version {
    uint64_t data = 0;
    uint64_t sources = 0;
    bool operator==(const Version&) const = default;
  };
  Version ListVersion() const;
  // One series with its chapters; Step::Series with a NotFound error when it does not exist.
  Outcome<SeriesDetail> Detail(const util::Context& ctx, int64_t id) const;

  struct ProgressAndCompletion {
    std::optional<ProgressSummary> progress;
    bool completed = false;  // the last chapter is finished
  };
  Result<ProgressAndCompletion> ProgressOf(const util::Context& ctx, int64_t mangaID) const;

 private:
  TitleSources titleSources(const util::Context& ctx) const;
  SourceLabel labelStored(const repository::MangaSourceInfo& s) const;
  std::optional<SourceLabel> labelRef(const std::optional<SourceRef>& ref) const;

  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<repository::FavoriteRepository> favorites_;
  std::shared_ptr<repository::ProgressRepository> progress_;
  std::shared_ptr<repository::DownloadJobRepository> jobs_;
  std::shared_ptr<repository::CategoryRepository> categories_;
  std::shared_ptr<repository::SettingsRepository> settings_;
  std::shared_ptr<repository::FollowRepository> follows_;
  std::shared_ptr<source::Registry> registry_;
};

}  // namespace korvel::catalogue
