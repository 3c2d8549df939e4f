/*
 * Serves the state of the integrity check and starts new runs. Get asks the checker for its status
 * and turns it into JSON, with the last report when there is one. Check asks the same checker to
 * start and only reports that the run began, so a client learns the result by calling Get later.
 * The handler holds no run state of its own.
 */
#include "api/handlers/integrity_handler.hpp"

#include <boost/json.hpp>

#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "integrity/checker.hpp"

namespace korvel::handlers {

namespace json = boost::json;

namespace {

json::value reportJSON(const integrity::Report& rep) {
  json::object o;
  o["started_at"] = rep.StartedAt;
  o["finished_at"] = rep.FinishedAt;
  o["chapters_checked"] = rep.ChaptersChecked;
  o["pages_checked"] = rep.PagesChecked;
  // An empty list goes out as null, not [], so a client has to accept both forms.
  if (rep.Issues.empty()) {
    o["issues"] = nullptr;
  } else {
    json::array issues;
    for (const auto& i : rep.Issues) {
      json::object x;
      x["manga_id"] = i.MangaID;
      x["manga_title"] = i.MangaTitle;
      // Id 0 and an empty key mean the issue names no chapter, and their keys are then left out.
      if (i.ChapterID != 0) x["chapter_id"] = i.ChapterID;
      if (!i.ChapterKey.empty()) x["chapter_key"] = i.ChapterKey;
      x["kind"] = i.Kind;
      x["detail"] = i.Detail;
      x["can_redownload"] = i.CanRedownload;
      issues.push_back(std::move(x));
    }
    o["issues"] = std::move(issues);
  }
  if (!rep.Error.empty()) o["error"] = rep.Error;
  return o;
}

}  // namespace

IntegrityHandler::IntegrityHandler(std::shared_ptr<integrity::Checker> checker, util::Context runCtx)
    : checker_(std::move(checker)), run_ctx_(std::move(runCtx)) {}

http::Response IntegrityHandler::Get(http::Request&) {
  const integrity::Status s = checker_->GetStatus();
  json::object o;
  o["running"] = s.Running;
  if (s.Last)
    o["report"] = reportJSON(*s.Last);
  else
    o["report"] = nullptr;
  return httpx::WriteJSON(200, o);
}

http::Response IntegrityHandler::Check(http::Request&) {
  // A false from Start becomes the "already running" answer.
  if (!checker_->Start(run_ctx_)) return httpx::Answer(httpx::Problem::IntegrityAlreadyRunning);
  return httpx::WriteJSON(200, json::object{{"started", true}});
}

}  // namespace korvel::handlers
