#pragma once
// Series endpoints: the library list and the detail of one series, plus the
// helpers that describe a series (list item, progress summary, where it came
// from) shared with the editing endpoints.
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "http/types.hpp"
#include "util/context.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::repository {
struct Manga;
struct MangaSourceInfo;
class MangaRepository;
class ChapterRepository;
class ProgressRepository;
class FavoriteRepository;
class DownloadJobRepository;
class CategoryRepository;
class SettingsRepository;
class FollowRepository;
}  // namespace korvel::repository
namespace korvel::storage {
class Storage;
}
namespace korvel::source {
class Registry;
class Aggregator;
}  // namespace korvel::source

namespace korvel::handlers {

struct progressSummary {
  int64_t chapter_id = 0;
  int64_t page_index = 0;
  double scroll_ratio = 0;
  bool completed = false;
  std::string chapter_key;
  std::string device_name;
};

struct mangaSourceDTO {
  std::string provider_id;
  std::string name;
  std::string language;
};

struct sourceRefDTO {
  std::string provider_id;
  std::string remote_manga_id;
  std::string source_name;  // internal only, never written to JSON
};

struct mangaListItem {
  int64_t id = 0;
  std::string slug;
  std::string title;
  std::string author;
  std::string status;
  std::string cover_url;
  bool favorite = false;
  std::string updated_at;
  std::optional<progressSummary> progress;
  bool is_completed = false;
  std::optional<mangaSourceDTO> source;
  int64_t unread_count = 0;
  int64_t pending_chapters = 0;
  bool archived = false;
  std::vector<std::string> categories;
  std::string folder_title;
  std::vector<std::string> metadata_locked;
};

boost::json::object toJSON(const progressSummary& p);
boost::json::object toJSON(const mangaSourceDTO& s);
boost::json::object toJSON(const sourceRefDTO& s);
boost::json::object toJSON(const mangaListItem& m);

// The fields of a list item that come from the series row itself.
mangaListItem toListItem(bool favorite, const repository::Manga& m);

struct ProgressAndCompletion {
  std::optional<progressSummary> progress;
  bool completed = false;
};

class MangaHandler {
 public:
  std::shared_ptr<repository::FollowRepository> Follows;  // may be null
  std::shared_ptr<repository::MangaRepository> Mangas;
  std::shared_ptr<repository::ChapterRepository> Chapters;
  std::shared_ptr<repository::ProgressRepository> Progress;  // may be null
  std::shared_ptr<repository::FavoriteRepository> Favorites;
  std::shared_ptr<repository::DownloadJobRepository> Jobs;          // may be null
  std::shared_ptr<repository::CategoryRepository> Categories;       // may be null
  std::shared_ptr<repository::SettingsRepository> Settings;         // may be null
  std::shared_ptr<const storage::Storage> Storage;
  std::shared_ptr<util::Logger> Logger;
  std::shared_ptr<source::Aggregator> Aggregator;  // may be null
  std::shared_ptr<source::Registry> Registry;      // may be null

  // GET /api/v1/mangas
  http::Response List(http::Request& r);
  // GET /api/v1/mangas/{id}
  http::Response Get(http::Request& r);

  // Shared with the editing endpoints (manga_describe.cpp).
  Result<ProgressAndCompletion> loadProgressAndCompletion(const util::Context& ctx, int64_t mangaID) const;
  // Title (and its folder-name form) → the reference of its latest completed download.
  std::map<std::string, sourceRefDTO> sourceRefIndex(const util::Context& ctx) const;
  std::optional<sourceRefDTO> sourceRefForTitle(const util::Context& ctx, const std::string& title) const;
  mangaSourceDTO describeStoredSource(const repository::MangaSourceInfo& s) const;
  std::optional<mangaSourceDTO> describeSource(const std::optional<sourceRefDTO>& ref) const;
};

}  // namespace korvel::handlers
