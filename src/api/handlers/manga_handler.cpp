/*
 * Answers the library list and single-series requests from the series catalogue, turning a failed
 * read into the problem that fits the step it stopped at. The list path keeps the bytes of its
 * last answer, plain and gzipped, under one mutex, and reuses them while both query and catalogue
 * version match. The mutex is held to copy or store pointers, not while reading the catalogue or
 * compressing, so slow work in one request does not block the others.
 */
#include "api/handlers/manga_handler.hpp"

#include <boost/json/array.hpp>

#include "api/handlers/common.hpp"
#include "http/encoding.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using http::Request;
using http::Response;
using httpx::Problem;

namespace {

Problem listProblem(catalogue::Step step) {
  switch (step) {
    case catalogue::Step::Progress:
      return Problem::ProgressReadFailed;
    case catalogue::Step::Favorites:
      return Problem::FavoritesLoadFailed;
    default:
      return Problem::LibraryLoadFailed;
  }
}

Problem detailProblem(catalogue::Step step) {
  switch (step) {
    case catalogue::Step::Chapters:
      return Problem::ChaptersLoadFailed;
    case catalogue::Step::Favorites:
      return Problem::FavoriteReadFailed;
    case catalogue::Step::Progress:
      return Problem::ProgressReadFailed;
    default:
      return Problem::MangaLoadFailed;
  }
}

}  // namespace

MangaHandler::MangaHandler(std::shared_ptr<const catalogue::SeriesCatalogue> catalogue,
                           std::shared_ptr<util::Logger> log, std::shared_ptr<catalogue::SeriesEditor> editor)
    : catalogue_(std::move(catalogue)),
      editor_(std::move(editor)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

Response MangaHandler::List(Request& r) {
  catalogue::ListQuery q{r.Query("q").value_or(""), r.Query("filter").value_or("") == "archived",
                         r.Query("category").value_or("")};
  // Taken before reading: a write during the read moves it on, and the next
  // request reads again.
  const auto version = catalogue_->ListVersion();
  // These copies keep the bytes alive for this request even if another one replaces list_
  // meanwhile.
  std::shared_ptr<const std::string> plain, gzip;
  {
    std::lock_guard l(list_mu_);
    if (list_.plain && list_.version == version && list_.query == q) {
      plain = list_.plain;
      gzip = list_.gzip;
    }
  }
  if (!plain) {
    auto library = catalogue_->List(r.ctx, q);
    if (!library) return httpx::Fail(r, *log_, library.error().error, listProblem(library.error().step));
    plain = std::make_shared<const std::string>(LibraryJSON(*library));
    std::lock_guard l(list_mu_);
    // The gzip slot is cleared because any earlier one was made from other bytes. The query is
    // moved only here, after its last use.
    list_ = ListAnswer{std::move(q), version, plain, nullptr};
  }

  // Compressed here, once per version, rather than on every request.
  const bool packed = http::GzipAnswer(r, plain->size());
  if (packed) {
    if (!gzip) {
      auto made = http::GzipJSON(*plain);
      // An empty result leaves gzip null, and the plain bytes are sent instead.
      if (!made.empty()) {
        gzip = std::make_shared<const std::string>(std::move(made));
        std::lock_guard l(list_mu_);
        // Compression ran without the lock, so list_ may hold another answer by now. Comparing
        // pointers stops this gzip from being attached to bytes it was not made from.
        if (list_.plain == plain) list_.gzip = gzip;
      }
    }
  }
  // Sent from the kept bytes themselves: a copy of a 2 MB answer costs more
  // than the rest of a kept answer's request.
  Response res = httpx::WriteEncodedJSON(200, "");
  // Set on the plain answer too, so that a shared cache keeps the two forms apart.
  http::VaryOnAcceptEncoding(res.headers);
  if (packed && gzip) {
    res.headers.Set("Content-Encoding", "gzip");
    res.shared_body = std::move(gzip);
  } else {
    res.shared_body = std::move(plain);
  }
  return res;
}

Response MangaHandler::Get(Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto detail = catalogue_->Detail(r.ctx, *id);
  if (!detail) {
    const auto& f = detail.error();
    // Only a failure at the series step can mean the series is missing; the later steps get a load
    // or read problem.
    if (f.step == catalogue::Step::Series)
      return httpx::Fail(r, *log_, f.error, Problem::MangaNotFound, Problem::MangaLoadFailed);
    return httpx::Fail(r, *log_, f.error, detailProblem(f.step));
  }
  return httpx::WriteJSON(200, toJSON(*detail));
}

}  // namespace korvel::handlers
