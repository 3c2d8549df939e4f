/*
 * Gathers the service's paths, times, counts, sources and log tail into one ReportInput, has it
 * rendered as text and answers that text masked, as JSON. The collaborators checked for null below
 * may be absent, and the report is built without their part.
 */
#include "api/handlers/diagnostic_handler.hpp"

#include <boost/json.hpp>
#include <filesystem>

#include "diagnostic/redact.hpp"
#include "httpx/json.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/manga_repository.hpp"
#include "source/registry.hpp"

namespace korvel::handlers {

http::Response DiagnosticHandler::Get(http::Request& r) {
  diagnostic::ReportInput in;
  in.now = d_.clock->Now();
  in.started_at = d_.started_at;
  in.data_dir = d_.data_dir;
  in.library_dir = d_.library_dir;
  if (d_.storage) in.storage = d_.storage();
  if (d_.mangas)
    if (auto list = d_.mangas->List(r.ctx, ""); list) in.mangas = static_cast<int64_t>(list->size());
  // A job in some other status, such as cancelled, falls into none of the four counts.
  if (d_.jobs) {
    diagnostic::JobCounts counts;
    if (auto jobs = d_.jobs->List(r.ctx); jobs)
      for (const auto& j : *jobs) {
        if (j.status == "queued")
          ++counts.queued;
        else if (j.status == "running")
          ++counts.running;
        else if (j.status == "completed")
          ++counts.completed;
        else if (j.status == "failed")
          ++counts.failed;
      }
    in.jobs = counts;
  }
  if (d_.registry) {
    std::vector<diagnostic::SourceLine> sources;
    for (const auto& p : d_.registry->List()) sources.push_back({p->Name(), p->ID()});
    in.sources = std::move(sources);
  }
  in.log_tail = diagnostic::LogTail((std::filesystem::path(d_.data_dir) / "korvel-service.log").string());
  // Redact runs last, over the finished text, so one pass covers whatever BuildReport took from
  // the paths and the log.
  return httpx::WriteJSON(200, boost::json::object{{"content", diagnostic::Redact(diagnostic::BuildReport(in))}});
}

}  // namespace korvel::handlers
