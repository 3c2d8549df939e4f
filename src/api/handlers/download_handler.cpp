/*
 * Serves the download queue over HTTP. Creating jobs takes one path for single chapters and
 * batches: the body is checked, loadRemote fetches the series and its chapter list from the
 * provider, newJob builds a record, and the manager's EnqueueOnce queues it. Listing and clearing
 * go straight to the job repository, while queueing, retrying and cancelling go through the
 * manager. Failures come back as problem answers, except that a batch stopped halfway still
 * reports its counts.
 */
#include "api/handlers/download_handler.hpp"

#include <boost/json.hpp>
#include <optional>
#include <set>

#include "api/handlers/common.hpp"
#include "api/handlers/json_body.hpp"
#include "downloader/manager.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/download_job_repository.hpp"
#include "source/registry.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

json::object jobDTO(const repository::DownloadJob& j) {
  json::object o;
  o["id"] = j.id;
  o["provider_id"] = j.provider_id;
  o["manga_title"] = j.manga_title;
  // A manga_id of 0 means the job is not attached to a library series, so the key is left out
  // rather than sent as 0.
  if (j.manga_id != 0) o["manga_id"] = j.manga_id;
  o["chapter_name"] = j.chapter_name;
  o["status"] = j.status;
  o["progress_current"] = j.progress_current;
  o["progress_total"] = j.progress_total;
  o["attempts"] = j.attempts;
  if (!j.error_message.empty()) o["error_message"] = j.error_message;
  o["created_at"] = j.created_at;
  o["updated_at"] = j.updated_at;
  return o;
}

// Fills only what the request and the source tell about the job. The id, status, progress and
// times are not set here, so they keep the struct's defaults until the job is queued.
repository::DownloadJob newJob(const source::Provider& p, const std::string& providerID, const std::string& mangaID,
                               const source::RemoteManga& manga, const source::RemoteChapter& chapter) {
  repository::DownloadJob j;
  j.provider_id = providerID;
  j.remote_manga_id = mangaID;
  j.remote_chapter_id = chapter.remote_id;
  j.manga_title = manga.title;
  // A source may give no name: remote id "c12" is then stored as "Chapter c12", so the list has
  // something to show.
  j.chapter_name = chapter.name.empty() ? "Chapter " + chapter.remote_id : chapter.name;
  j.source_language = p.Language();
  j.source_name = p.Name();
  return j;
}

struct RemoteSeries {
  std::shared_ptr<source::Provider> provider;
  source::RemoteManga manga;
  std::vector<source::RemoteChapter> chapters;
};

// The provider, series and chapter list a download request names, or in
// failure the answer that says which of them could not be had.
std::optional<RemoteSeries> loadRemote(http::Request& r, source::Registry& registry, util::Logger& log,
                                       const std::string& providerID, const std::string& mangaID,
                                       std::optional<http::Response>& failure) {
  // Steps run from cheap to costly, and each return of nullopt sets failure first. Callers rely on
  // that when they dereference failure without testing it.
  auto provider = registry.Get(providerID);
  if (!provider) {
    failure = httpx::Answer(Problem::ProviderNotFound);
    return std::nullopt;
  }
  const source::MangaRef ref{providerID, "", mangaID};
  auto manga = provider->Manga(r.ctx, ref);
  if (!manga) {
    failure = httpx::Fail(r, log, manga.error(), Problem::RemoteMangaFailed);
    return std::nullopt;
  }
  // The chapters are asked for only once the series itself was loaded, so a failing series costs
  // one remote call and not two.
  auto chapters = provider->Chapters(r.ctx, ref);
  if (!chapters) {
    failure = httpx::Fail(r, log, chapters.error(), Problem::RemoteChaptersFailed);
    return std::nullopt;
  }
  return RemoteSeries{std::move(provider), std::move(*manga), std::move(*chapters)};
}

}  // namespace

DownloadHandler::DownloadHandler(std::shared_ptr<repository::DownloadJobRepository> jobs,
                                 std::shared_ptr<source::Registry> registry,
                                 std::shared_ptr<downloader::Manager> manager, std::shared_ptr<util::Logger> log)
    : jobs_(std::move(jobs)),
      registry_(std::move(registry)),
      manager_(std::move(manager)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

http::Response DownloadHandler::List(http::Request& r) {
  auto jobs = jobs_->List(r.ctx);
  if (!jobs) return httpx::Fail(r, *log_, jobs.error(), Problem::DownloadsLoadFailed);
  json::array list;
  list.reserve(jobs->size());
  for (const auto& j : *jobs) list.emplace_back(jobDTO(j));
  return httpx::WriteJSON(200, json::object{{"downloads", std::move(list)}});
}

// Queues a single chapter. The chapter is looked up in the source's own list, so the name stored
// with the job comes from the source and an id the source does not list is refused before anything
// is queued.
http::Response DownloadHandler::Create(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  std::string providerID, mangaID, chapterID;
  if (!body || !body->String("provider_id", providerID) || !body->String("remote_manga_id", mangaID) ||
      !body->String("remote_chapter_id", chapterID) || providerID.empty() || mangaID.empty() || chapterID.empty())
    return httpx::Answer(Problem::MissingDownloadFields);
  std::optional<http::Response> failure;
  auto remote = loadRemote(r, *registry_, *log_, providerID, mangaID, failure);
  if (!remote) return std::move(*failure);
  // These names refer into remote, and chapter below points into its list, so remote must stay
  // alive and the list unchanged until the job is built.
  auto& [provider, manga, chapters] = *remote;
  const source::RemoteChapter* chapter = nullptr;
  for (const auto& c : chapters)
    if (c.remote_id == chapterID) {
      chapter = &c;
      break;
    }
  if (!chapter) return httpx::Answer(Problem::RemoteChapterNotFound);

  auto job = newJob(*provider, providerID, mangaID, manga, *chapter);
  // A chapter already waiting or downloading answers that job: pressing the
  // button twice never fetches the chapter twice.
  if (auto queued = manager_->EnqueueOnce(r.ctx, job); !queued)
    return httpx::Fail(r, *log_, queued.error(), Problem::DownloadEnqueueFailed);
  // The answer is built from job after EnqueueOnce and not before, since newJob sets neither the
  // id nor the status that the client needs.
  return httpx::WriteJSON(201, jobDTO(job));
}

// Queues many chapters of one series with a single load of the source's list. The loop walks that
// list and not the requested ids, so jobs are queued in the source's order.
http::Response DownloadHandler::CreateBatch(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  std::string providerID, mangaID;
  std::optional<std::vector<std::string>> ids;
  if (!body || !body->String("provider_id", providerID) || !body->String("remote_manga_id", mangaID) ||
      !body->Strings("remote_chapter_ids", ids) || providerID.empty() || mangaID.empty())
    return httpx::Answer(Problem::MissingBatchFields);
  std::optional<http::Response> failure;
  auto remote = loadRemote(r, *registry_, *log_, providerID, mangaID, failure);
  if (!remote) return std::move(*failure);
  auto& [provider, manga, chapters] = *remote;
  // Read once before the loop, so chapters already queued or downloaded are recognised without a
  // query for each. EnqueueOnce still decides about jobs added since this read.
  auto existing = jobs_->ActiveOrCompletedChapterIDs(r.ctx, providerID, mangaID);
  if (!existing) return httpx::Fail(r, *log_, existing.error(), Problem::DownloadsCheckFailed);

  // No list, or an empty one: the whole series.
  std::set<std::string> wanted;
  // A set makes repeated ids in the request harmless and the lookup per chapter quick.
  if (ids) wanted.insert(ids->begin(), ids->end());
  int64_t queued = 0, skipped = 0;
  for (const auto& c : chapters) {
    // A requested id the source does not list is never met here and enters no count. Asking for
    // "a" and "x" when the source has "a" and "b" gives queued 1 and skipped 0 if "a" is new.
    if (!wanted.empty() && !wanted.count(c.remote_id)) continue;
    // Failed and cancelled jobs do not count: a batch queues them again.
    if (existing->count(c.remote_id)) {
      ++skipped;
      continue;
    }
    auto job = newJob(*provider, providerID, mangaID, manga, c);
    // The result has two layers: an error when queueing failed, and inside a success a bool that
    // is false when the chapter already had a job.
    auto added = manager_->EnqueueOnce(r.ctx, job);
    // The first error ends the batch. Jobs queued before it stay queued, which is why the answer
    // is a 201 with counts and not a problem.
    if (!added) {
      log_->Warn("download_batch_enqueue_failed",
                 {{"provider", providerID}, {"manga", manga.title}, {"error", added.error().message}});
      const int64_t failed = static_cast<int64_t>(chapters.size()) - queued - skipped;
      return httpx::WriteJSON(201, json::object{{"queued", queued}, {"skipped", skipped}, {"failed", failed}});
    }
    // Queued meanwhile by another request: already there, so skipped.
    ++(*added ? queued : skipped);
    // Guards against a source that lists the same id twice. With "a", "a", "b" and nothing queued
    // before, the second "a" is found in the set, giving queued 2 and skipped 1.
    existing->insert(c.remote_id);
  }
  return httpx::WriteJSON(201, json::object{{"queued", queued}, {"skipped", skipped}});
}

http::Response DownloadHandler::ClearHistory(http::Request& r) {
  auto removed = jobs_->ClearFinished(r.ctx);
  if (!removed) return httpx::Fail(r, *log_, removed.error(), Problem::DownloadHistoryClearFailed);
  return httpx::WriteJSON(200, json::object{{"removed", *removed}});
}

http::Response DownloadHandler::Retry(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  // Goes through the manager rather than jobs_, as Cancel does, so this handler never changes a
  // job's state in the repository itself.
  if (auto s = manager_->Retry(r.ctx, *id); !s) return httpx::Fail(r, *log_, s.error(), Problem::DownloadRetryFailed);
  return http::Response(204);
}

http::Response DownloadHandler::Cancel(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto s = manager_->Cancel(r.ctx, *id); !s) return httpx::Fail(r, *log_, s.error(), Problem::DownloadCancelFailed);
  return http::Response(204);
}

}  // namespace korvel::handlers
