/*
 * Takes comic archives into the library in two steps. Inspect streams an upload to a place the
 * importer chooses and answers a preview with an id; Confirm or Cancel then settles that import by
 * the same id. ScanLibrary instead lets the importer look for archives already in the library.
 * Whenever chapters were written, rescan runs the scanner so that they get listed.
 */
#include "api/handlers/import_handler.hpp"

#include <boost/json.hpp>

#include "api/handlers/json_body.hpp"
#include "cbzimport/importer.hpp"
#include "http/multipart.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "scanner/scanner.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

json::value previewJSON(const cbzimport::Preview& p) {
  json::array chapters;
  for (const auto& c : p.Chapters) chapters.push_back(json::object{{"name", c.Name}, {"pages", c.Pages}});
  json::object o;
  o["id"] = p.ID;
  o["title_guess"] = p.TitleGuess;
  o["layout"] = p.Layout;
  o["chapters"] = std::move(chapters);
  o["total_pages"] = p.TotalPages;
  return o;
}

}  // namespace

ImportHandler::ImportHandler(std::shared_ptr<cbzimport::Importer> importer, std::shared_ptr<scanner::Scanner> scanner,
                             std::shared_ptr<util::Logger> log)
    : importer_(std::move(importer)),
      scanner_(std::move(scanner)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

// Does nothing without a scanner, so callers need no check of their own.
void ImportHandler::rescan(http::Request& r) {
  if (!scanner_) return;
  // The chapters are on disk already; a failed scan only delays their
  // listing until the next one, so the answer stays a success.
  if (auto s = scanner_->Scan(r.ctx); !s) log_->Warn("import_rescan_failed", {{"error", s.error().message}});
}

http::Response ImportHandler::Inspect(http::Request& r) {
  // A buffered body (a server without the route table) is read the same way.
  http::StringBodyReader buffered(r.body);
  // The streaming reader wins when there is one, so a large upload need not be held in memory. The
  // buffered reader is declared outside the choice because body may refer to it for the rest of
  // the call.
  http::BodyReader& body = r.body_reader ? *r.body_reader : buffered;
  auto boundary = http::MultipartReader::Boundary(r.headers.Get("Content-Type"));
  if (!boundary) return httpx::Answer(Problem::NoFileReceived);
  http::MultipartReader form(body, *boundary);
  while (true) {
    auto part = form.NextPart();
    // Two cases end here: the form could not be read, or it ended without an archive part.
    if (!part || !*part) return httpx::Answer(Problem::NoFileReceived);
    // Other fields, and an archive field without a file name, are passed over. The first part that
    // fits settles the request, so later ones are not read.
    if ((*part)->name != "archive" || (*part)->filename.empty()) continue;
    // Tells a broken or oversized upload from a bad archive, as both reach the code below as a
    // failed preview.
    bool formFailed = false;
    auto preview = importer_->Inspect((*part)->filename, [&](const std::string& dest) -> Result<void> {
      // SaveTo is given no part: it works on the one NextPart returned last, so the form must not
      // advance before this.
      auto saved = form.SaveTo(dest, kUploadLimit);
      if (!saved) {
        formFailed = true;
        return tl::make_unexpected(saved.error());
      }
      return {};
    });
    if (!preview) {
      if (formFailed) return httpx::Answer(Problem::NoFileReceived);
      return httpx::AnswerWith(Problem::InvalidArchive, preview.error().message);
    }
    return httpx::WriteJSON(200, previewJSON(*preview));
  }
}

http::Response ImportHandler::Confirm(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  std::string title;
  bool flatten = false;
  if (!body || !body->String("title", title) || title.empty()) return httpx::Answer(Problem::MissingImportTitle);
  if (!body->Bool("flatten", flatten)) return httpx::Answer(Problem::MissingImportTitle);
  // The id is passed on as text, as the preview gave it, and not parsed as a number.
  auto n = importer_->Confirm(r.ctx, r.Param("id"), title, flatten);
  if (!n) return httpx::AnswerWith(Problem::ImportFailed, n.error().message);
  rescan(r);
  return httpx::WriteJSON(200, json::object{{"chapters", *n}});
}

http::Response ImportHandler::Cancel(http::Request& r) {
  importer_->Cancel(r.Param("id"));
  return httpx::WriteJSON(200, json::object{{"ok", true}});
}

http::Response ImportHandler::ScanLibrary(http::Request& r) {
  auto rep = importer_->ScanLibrary(r.ctx);
  if (!rep) return httpx::Fail(r, *log_, rep.error(), Problem::LibraryWalkFailed);
  // With no chapter added there is nothing new on disk to list, so the scan is saved.
  if (rep->ChaptersAdded > 0) rescan(r);
  json::object o;
  o["archives_found"] = rep->ArchivesFound;
  o["imported_archives"] = rep->ImportedArchives;
  o["chapters_added"] = rep->ChaptersAdded;
  o["already_imported"] = rep->AlreadyImported;
  // Both lists are sent only when they have entries, so a missing key means there was nothing to
  // report.
  if (!rep->Ambiguous.empty()) {
    json::array a;
    for (const auto& p : rep->Ambiguous) a.emplace_back(p);
    o["ambiguous"] = std::move(a);
  }
  if (!rep->Failed.empty()) {
    json::array a;
    for (const auto& f : rep->Failed) a.push_back(json::object{{"path", f.Path}, {"reason", f.Reason}});
    o["failed"] = std::move(a);
  }
  return httpx::WriteJSON(200, o);
}

}  // namespace korvel::handlers
