#pragma once
// Series endpoints: the library list and the detail of one series, built by
// the series catalogue and written here as JSON.
#include <memory>
#include <string>

#include <boost/json/object.hpp>

#include "catalogue/series_catalogue.hpp"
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
  MangaHandler(std::shared_ptr<const catalogue::SeriesCatalogue> catalogue, std::shared_ptr<util::Logger> log);

  http::Response List(http::Request& r);  // GET /api/v1/mangas
  http::Response Get(http::Request& r);   // GET /api/v1/mangas/{id}

 private:
  std::shared_ptr<const catalogue::SeriesCatalogue> catalogue_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
