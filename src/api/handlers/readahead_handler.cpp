/*
 * Serves the readahead switch and, when a chapter is opened, finds that chapter in its source's
 * list and queues the ones that follow. Trigger passes through QueueNext, which takes a lock for
 * the series and then lets queueNext decide. That decision combines the follow record, the
 * source's chapter list, the known download jobs and the local chapters, and hands each pick to
 * the enqueue function given at construction. Requests for different series do not wait for each
 * other's decisions.
 */
#include "api/handlers/readahead_handler.hpp"

#include <boost/json.hpp>
#include <set>

#include "api/handlers/common.hpp"
#include "api/handlers/json_body.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/settings_repository.hpp"
#include "source/chapter_order.hpp"
#include "source/registry.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace json = boost::json;
namespace keys = repository::settings;
using httpx::Problem;

ReadaheadHandler::ReadaheadHandler(std::shared_ptr<repository::SettingsRepository> settings,
                                   std::shared_ptr<repository::FollowRepository> follows,
                                   std::shared_ptr<repository::ChapterRepository> chapters,
                                   std::shared_ptr<repository::MangaRepository> mangas,
                                   std::shared_ptr<repository::DownloadJobRepository> jobs,
                                   std::shared_ptr<source::Registry> registry, EnqueueFn enqueue,
                                   std::shared_ptr<util::Logger> log)
    : settings_(std::move(settings)),
      follows_(std::move(follows)),
      chapters_(std::move(chapters)),
      mangas_(std::move(mangas)),
      jobs_(std::move(jobs)),
      registry_(std::move(registry)),
      enqueue_(std::move(enqueue)),
      log_(std::move(log)) {}

http::Response ReadaheadHandler::Get(http::Request& r) {
  auto on = settings_->GetBool(r.ctx, keys::kReadaheadEnabled, keys::kReadaheadEnabledDefault);
  if (!on) return httpx::Fail(r, *log_, on.error(), Problem::ReadaheadReadFailed);
  return httpx::WriteJSON(200, json::object{{"enabled", *on}});
}

http::Response ReadaheadHandler::Update(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  std::optional<bool> enabled;
  if (!body || !body->Bool("enabled", enabled) || !enabled) return httpx::Answer(Problem::MissingEnabled);
  if (auto w = settings_->SetBool(r.ctx, keys::kReadaheadEnabled, *enabled); !w) {
    return httpx::Fail(r, *log_, w.error(), Problem::ReadaheadSaveFailed);
  }
  // Answers with the value read back from the settings rather than the one sent.
  return Get(r);
}

http::Response ReadaheadHandler::Trigger(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto body = JSONBody::Parse(r.body);
  int64_t chapterID = 0;
  if (!body || !body->Int("chapter_id", chapterID) || chapterID == 0) return httpx::Answer(Problem::MissingChapterID);
  // Readahead being off, an unfollowed series or a failing source all show up as queued 0, not as
  // an error.
  return httpx::WriteJSON(200, json::object{{"queued", QueueNext(r.ctx, *id, chapterID)}});
}

// The map holds weak pointers, so a mutex lives only as long as some caller holds it. Callers must
// keep the returned pointer for as long as they use the lock.
std::shared_ptr<std::mutex> ReadaheadHandler::seriesLock(int64_t mangaID) {
  std::lock_guard l(locks_mu_);
  auto& weak = locks_[mangaID];
  auto lock = weak.lock();
  // Null both for a series just added to the map and for one whose last holder has gone. The local
  // pointer then keeps this entry from counting as expired in the sweep below.
  if (!lock) {
    lock = std::make_shared<std::mutex>();
    weak = lock;
  }
  // Forget the series whose decisions are over.
  std::erase_if(locks_, [](const auto& kv) { return kv.second.expired(); });
  return lock;
}

int ReadaheadHandler::QueueNext(const util::Context& ctx, int64_t mangaID, int64_t chapterID) {
  // Two devices opening chapters of one series at once would both read the
  // jobs before either queues: one decision per series at a time.
  auto lock = seriesLock(mangaID);
  // Declared after the shared pointer, so it unlocks before that pointer lets go of the mutex.
  std::lock_guard held(*lock);
  return queueNext(ctx, mangaID, chapterID);
}

// Expects the series lock to be held. Each condition that fails ends the decision with 0, and the
// local lookups come before the request to the source.
int ReadaheadHandler::queueNext(const util::Context& ctx, int64_t mangaID, int64_t chapterID) {
  auto on = settings_->GetBool(ctx, keys::kReadaheadEnabled, keys::kReadaheadEnabledDefault);
  if (!on || !*on) return 0;
  auto lookup = follows_->Get(ctx, mangaID);
  if (!lookup || !lookup->found) return 0;
  const auto& follow = lookup->follow;
  if (follow.provider_id.empty() || follow.remote_manga_id.empty()) return 0;
  auto chapter = chapters_->GetByID(ctx, chapterID);
  // A chapter of another series would give a wrong starting point in this one's list.
  if (!chapter || chapter->MangaID != mangaID) return 0;
  auto provider = registry_->Get(follow.provider_id);
  if (!provider) return 0;
  auto listed = provider->Chapters(ctx, {follow.provider_id, "", follow.remote_manga_id});
  if (!listed) return 0;

  // Chapters without a number cannot be placed in reading order and are dropped, which also makes
  // the later dereferences of chapter_number valid.
  std::vector<source::RemoteChapter> remote;
  for (auto& c : *listed) {
    if (c.chapter_number) remote.push_back(std::move(c));
  }
  source::SortByChapterNumber(remote);

  auto at = remote.end();
  if (chapter->ChapterNumber) {
    at = std::find_if(remote.begin(), remote.end(),
                      [&](const source::RemoteChapter& c) { return *c.chapter_number == *chapter->ChapterNumber; });
  }
  // Reached when the local chapter has no number or the source lists no equal one. Empty names are
  // excluded so that an untitled remote chapter cannot match an untitled local one.
  if (at == remote.end()) {
    at = std::find_if(remote.begin(), remote.end(),
                      [&](const source::RemoteChapter& c) { return !c.name.empty() && c.name == chapter->Title; });
  }
  if (at == remote.end()) return 0;

  // A failed read counts as no known jobs, and the decision goes on.
  auto known = jobs_->ActiveOrCompletedChapterIDs(ctx, follow.provider_id, follow.remote_manga_id)
                   .value_or(std::set<std::string>{});
  // Local chapters are recognised by number alone, so one without a number does not hold back a
  // download.
  std::set<double> local;
  if (auto list = chapters_->ListByManga(ctx, mangaID)) {
    for (const auto& c : *list) {
      if (c.ChapterNumber) local.insert(*c.ChapterNumber);
    }
  }
  // The title the series' downloads go under: its source's, else its own.
  std::string title;
  if (auto refs = jobs_->ListCompletedSourceRefs(ctx)) {
    for (const auto& ref : *refs) {
      if (ref.provider_id == follow.provider_id && ref.remote_manga_id == follow.remote_manga_id) {
        title = ref.manga_title;
        break;
      }
    }
  }
  if (title.empty()) {
    if (auto m = mangas_->GetByID(ctx, mangaID)) title = m->Title;
  }

  int queued = 0;
  // Only accepted jobs count towards the limit; skipped chapters and failed enqueues do not.
  // Reading chapter 5 when the source also has 6, 7, 8 and 9 and chapter 6 is on disk, the loop
  // skips 6, queues 7 and 8, stops before 9 and returns 2.
  for (auto it = std::next(at); it != remote.end() && queued < kPerTrigger; ++it) {
    if (known.contains(it->remote_id) || local.contains(*it->chapter_number)) continue;
    repository::DownloadJob job;
    job.provider_id = follow.provider_id;
    job.remote_manga_id = follow.remote_manga_id;
    job.remote_chapter_id = it->remote_id;
    job.manga_title = title;
    job.chapter_name = it->name;
    if (enqueue_(ctx, job)) ++queued;
  }
  return queued;
}

}  // namespace korvel::handlers
