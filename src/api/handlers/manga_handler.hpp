#pragma once
// Series endpoints: the library list and the detail of one series, built by
// the series catalogue and written here as JSON; and the changes to a series,
// made by the series editor.
#include <memory>
#include <mutex>
#include <string>

#include <boost/json/object.hpp>

#include "catalogue/series_catalogue.hpp"
#include "catalogue/series_editor.hpp"
#include "http/types.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

// The JSON of the catalogue's records, shared with the editing endpoints.
boost::json::object toJSON(const catalogue::ProgressSummary& p);
boost::json::object toJSON(const catalogue::SourceLabel& s);
boost::json::object toJSON(const catalogue::SourceRef& s);
boost::json::object toJSON(const catalogue::SeriesItem& m);
// The list item's keys first, then the detail's own.
boost::json::object toJSON(const catalogue::SeriesDetail& d);
// GET /api/v1/mangas's answer, written as it goes without a JSON tree: the
// same bytes as EncodeJSON of {"mangas":[toJSON(item)...],"sort":sort}.
std::string LibraryJSON(const catalogue::Library& library);

class MangaHandler {
 public:
  // Without an editor the series are read-only: Edits() is false and the
  // router leaves the editing routes out.
  MangaHandler(std::shared_ptr<const catalogue::SeriesCatalogue> catalogue, std::shared_ptr<util::Logger> log,
               std::shared_ptr<catalogue::SeriesEditor> editor = nullptr);

  http::Response List(http::Request& r);  // GET /api/v1/mangas
  http::Response Get(http::Request& r);   // GET /api/v1/mangas/{id}

  bool Edits() const { return editor_ != nullptr; }
  http::Response SetManualMetadata(http::Request& r);   // PUT /api/v1/mangas/{id}/metadata
  http::Response MetadataFromSource(http::Request& r);  // POST /api/v1/mangas/{id}/metadata/from-source
  http::Response RefreshMetadata(http::Request& r);     // POST /api/v1/mangas/{id}/refresh-metadata
  http::Response SetCover(http::Request& r);            // PUT /api/v1/mangas/{id}/cover
  http::Response AddFavorite(http::Request& r);         // POST /api/v1/mangas/{id}/favorite
  http::Response RemoveFavorite(http::Request& r);      // DELETE /api/v1/mangas/{id}/favorite
  http::Response Archive(http::Request& r);             // POST /api/v1/mangas/{id}/archive
  http::Response Unarchive(http::Request& r);           // DELETE /api/v1/mangas/{id}/archive
  http::Response ListCategories(http::Request& r);      // GET /api/v1/categories
  http::Response SetCategories(http::Request& r);       // PUT /api/v1/mangas/{id}/categories
  http::Response Delete(http::Request& r);              // DELETE /api/v1/mangas/{id}
  http::Response SetLibrarySort(http::Request& r);      // PUT /api/v1/library/sort

 private:
  http::Response setFavorite(http::Request& r, bool favorite);
  http::Response setArchived(http::Request& r, bool archived);

  std::shared_ptr<const catalogue::SeriesCatalogue> catalogue_;
  std::shared_ptr<catalogue::SeriesEditor> editor_;
  std::shared_ptr<util::Logger> log_;

  // The last library list answered, for the same query, kept while the
  // catalogue's version holds: the app asks for it at every start, and a
  // large library takes tens of milliseconds to read and write out.
  struct ListAnswer {
    catalogue::ListQuery query;
    catalogue::SeriesCatalogue::Version version;
    std::shared_ptr<const std::string> plain;
    std::shared_ptr<const std::string> gzip;  // made by the first request that takes it
  };
  std::mutex list_mu_;
  ListAnswer list_;
};

}  // namespace korvel::handlers
