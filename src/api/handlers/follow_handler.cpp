/*
 * Keeps library series tied to the remote sources they are followed on. FollowHandler finds the
 * source from the series' past downloads, while RelayHandler takes it from the request together
 * with the chapter to resume at. Both save the link through the same follow repository, so what a
 * relay stores is what the follow list and its totals are read from. Marking as seen and
 * unfollowing are single repository writes, and an on-demand check goes through the checker before
 * the totals are read.
 */
#include "api/handlers/follow_handler.hpp"

#include <boost/json.hpp>

#include "api/handlers/common.hpp"
#include "api/handlers/json_body.hpp"
#include "follow/checker.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "source/chapter_order.hpp"
#include "source/registry.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

json::object followDTO(const repository::MangaFollow& f) {
  json::object o;
  o["manga_id"] = f.manga_id;
  o["title"] = f.title;
  o["provider_id"] = f.provider_id;
  o["pending_count"] = f.pending_count;
  // Empty texts are left out, so the client sees a missing key where there is no latest chapter,
  // no check time or no error.
  if (!f.latest_chapter.empty()) o["latest_chapter"] = f.latest_chapter;
  if (!f.last_checked_at.empty()) o["last_checked_at"] = f.last_checked_at;
  if (!f.last_error.empty()) o["last_error"] = f.last_error;
  return o;
}

}  // namespace

FollowHandler::FollowHandler(std::shared_ptr<follow::Checker> checker,
                             std::shared_ptr<repository::FollowRepository> follows,
                             std::shared_ptr<repository::MangaRepository> mangas,
                             std::shared_ptr<repository::DownloadJobRepository> jobs, std::shared_ptr<util::Logger> log)
    : checker_(std::move(checker)),
      follows_(std::move(follows)),
      mangas_(std::move(mangas)),
      jobs_(std::move(jobs)),
      log_(std::move(log)) {}

http::Response FollowHandler::List(http::Request& r) {
  auto list = follows_->List(r.ctx);
  if (!list) return httpx::Fail(r, *log_, list.error(), Problem::FollowsReadFailed);
  json::array out;
  for (const auto& f : *list) out.push_back(followDTO(f));
  // The totals come from their own query and not from summing the list, so a change between the
  // two reads can make them differ for one answer.
  auto t = follows_->PendingTotal(r.ctx);
  if (!t) return httpx::Fail(r, *log_, t.error(), Problem::PendingCountFailed);
  return httpx::WriteJSON(
      200,
      json::object{{"follows", std::move(out)}, {"pending_series", t->follows}, {"pending_chapters", t->chapters}});
}

// Follows a series without asking the client for a source: the provider and remote id are copied
// from a download job. A series with no job that fits cannot be followed this way.
http::Response FollowHandler::Follow(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto manga = mangas_->GetByID(r.ctx, *id);
  if (!manga) return httpx::Answer(Problem::MangaNotFound);
  // Where it came from: its own downloads first, then downloads of that
  // title not yet attached to a series; oldest first.
  auto jobs = jobs_->List(r.ctx);
  if (!jobs) return httpx::Answer(Problem::NoSourceToFollow);
  // Points into the jobs list, which must therefore stay alive and unchanged until Follow has been
  // called below.
  const repository::DownloadJob* found = nullptr;
  // The loop walks backwards and stops at the first match. A job without a remote series id is
  // passed over, because there would be nothing to follow with it.
  for (auto it = jobs->rbegin(); it != jobs->rend() && !found; ++it) {
    if (it->manga_id == *id && !it->remote_manga_id.empty()) found = &*it;
  }
  // Runs only when the first pass found nothing, as !found is tested before the first step. The
  // title must equal the library title exactly, so a job for "Foo!" does not serve a series named
  // "Foo".
  for (auto it = jobs->rbegin(); it != jobs->rend() && !found; ++it) {
    if (it->manga_id == 0 && it->manga_title == manga->Title && !it->remote_manga_id.empty()) found = &*it;
  }
  if (!found) return httpx::Answer(Problem::NoSourceToFollow);
  if (auto w = follows_->Follow(r.ctx, *id, found->provider_id, found->remote_manga_id); !w) {
    return httpx::Fail(r, *log_, w.error(), Problem::FollowSaveFailed);
  }
  return http::Response(204);
}

http::Response FollowHandler::Unfollow(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto w = follows_->Unfollow(r.ctx, *id); !w) return httpx::Fail(r, *log_, w.error(), Problem::FollowRemoveFailed);
  return http::Response(204);
}

http::Response FollowHandler::MarkSeen(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto w = follows_->MarkSeen(r.ctx, *id); !w) return httpx::Fail(r, *log_, w.error(), Problem::FollowSeenFailed);
  return http::Response(204);
}

http::Response FollowHandler::MarkAllSeen(http::Request& r) {
  if (auto w = follows_->MarkAllSeen(r.ctx); !w) return httpx::Fail(r, *log_, w.error(), Problem::FollowSeenFailed);
  return http::Response(204);
}

http::Response FollowHandler::Check(http::Request& r) {
  // Comes before PendingTotal, so that the totals answered are read after the check was started
  // and not before it.
  checker_->RunOnce(r.ctx);
  auto t = follows_->PendingTotal(r.ctx);
  if (!t) return httpx::Fail(r, *log_, t.error(), Problem::FollowSeenFailed);
  return httpx::WriteJSON(200, json::object{{"pending_series", t->follows}, {"pending_chapters", t->chapters}});
}

// --- Relay.

RelayHandler::RelayHandler(std::shared_ptr<repository::FollowRepository> follows,
                           std::shared_ptr<repository::MangaRepository> mangas,
                           std::shared_ptr<source::Registry> registry, std::shared_ptr<util::Logger> log)
    : follows_(std::move(follows)), mangas_(std::move(mangas)), registry_(std::move(registry)), log_(std::move(log)) {}

// Links a library series to a given source and records how many chapters come before the one to
// resume at. All lookups and the remote call come before the first write, so an unknown chapter or
// a failing source leaves the stored follow as it was.
http::Response RelayHandler::Relay(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto body = JSONBody::Parse(r.body);
  std::string providerID, remoteMangaID, resumeID;
  // The !body test must stay first, since the other tests dereference it. The empty() tests also
  // refuse a field that is present but blank.
  if (!body || !body->String("provider_id", providerID) || !body->String("remote_manga_id", remoteMangaID) ||
      !body->String("resume_chapter_id", resumeID) || providerID.empty() || remoteMangaID.empty() || resumeID.empty()) {
    return httpx::Answer(Problem::MissingRelayFields);
  }
  if (!mangas_->GetByID(r.ctx, *id)) return httpx::Answer(Problem::MangaNotFound);
  auto provider = registry_->Get(providerID);
  if (!provider) return httpx::Answer(Problem::ProviderNotFound);
  auto chapters = provider->Chapters(r.ctx, {providerID, "", remoteMangaID});
  if (!chapters) return httpx::Fail(r, *log_, chapters.error(), Problem::RelaySourceFailed);
  auto sorted = *chapters;
  // The position found below is meaningful only in reading order, and the source may list its
  // chapters in another, so the sort must come before the search.
  source::SortByChapterNumber(sorted);
  auto at = std::find_if(sorted.begin(), sorted.end(),
                         [&](const source::RemoteChapter& c) { return c.remote_id == resumeID; });
  if (at == sorted.end()) return httpx::Answer(Problem::RelayChapterNotFound);
  // The index equals the number of chapters before the chosen one. With chapters 1 to 5 and resume
  // at 3 the baseline is 2, so chapter 3 itself is not counted as seen; resuming at the first
  // gives 0.
  const auto baseline = static_cast<int64_t>(at - sorted.begin());
  if (auto w = follows_->Follow(r.ctx, *id, providerID, remoteMangaID); !w) {
    return httpx::Fail(r, *log_, w.error(), Problem::RelaySaveFailed);
  }
  // Follow must come first, because this records the baseline for the link that call saves.
  if (auto w = follows_->RecordCheck(r.ctx, *id, baseline, 0, ""); !w) {
    return httpx::Fail(r, *log_, w.error(), Problem::RelayInitFailed);
  }
  return httpx::WriteJSON(200, json::object{{"ok", true},
                                            {"provider_id", providerID},
                                            {"seen_baseline", baseline},
                                            {"total_chapters", static_cast<int64_t>(chapters->size())}});
}

}  // namespace korvel::handlers
