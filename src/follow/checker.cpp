/*
 * Periodically asks the sources of followed series for their chapter lists and records how many
 * chapters are new. Run sets the rhythm, RunOnce picks a limited batch of due follows, and
 * checkOne handles them one after another. A failure on one follow is recorded or logged and the
 * pass goes on; the context ends the work between steps.
 */
#include "follow/checker.hpp"

#include "database/time.hpp"
#include "repository/follow_repository.hpp"
#include "source/registry.hpp"

namespace korvel::follow {

int64_t NewChapters(int64_t lastSeen, int64_t seen) {
  if (lastSeen < 0 || lastSeen >= seen) return 0;
  return seen - lastSeen;
}

// A null log or clock gets a default, but follows and registry are used unchecked and must be set.
Checker::Checker(std::shared_ptr<repository::FollowRepository> follows, std::shared_ptr<source::Registry> registry,
                 std::shared_ptr<util::Logger> log, std::shared_ptr<util::Clock> clock)
    : follows_(std::move(follows)),
      registry_(std::move(registry)),
      log_(log ? std::move(log) : util::Logger::Discard()),
      clock_(clock ? std::move(clock) : util::Clock::System()) {}

void Checker::Run(const util::Context& ctx) {
  // Ticks are counted from the start, so a slow pass does not shift the next ones.
  auto next = std::chrono::steady_clock::now() + kPeriod;
  if (!ctx.Sleep(kFirstPass)) return;
  for (;;) {
    RunOnce(ctx);
    // If the first pass starts at 1:30 and ends at 21:30, the tick at 15:00 is skipped and the
    // next pass starts at 30:00.
    auto now = std::chrono::steady_clock::now();
    while (next <= now) next += kPeriod;
    if (!ctx.Sleep(std::chrono::duration_cast<std::chrono::milliseconds>(next - now))) return;
  }
}

void Checker::RunOnce(const util::Context& ctx) {
  // Stored times compare as text in this exact form.
  std::string before = database::FormatTime(clock_->Now() - kDueAfter);
  auto due = follows_->DueForCheck(ctx, before, kPerPass);
  if (!due) {
    log_->Warn("follow_check_list_failed", {{"error", due.error().message}});
    return;
  }
  for (const auto& f : *due) {
    if (ctx.Done()) return;
    checkOne(ctx, f);
  }
}

void Checker::checkOne(const util::Context& ctx, const repository::MangaFollow& f) {
  auto record = [&](Result<void> r) {
    if (!r) log_->Warn("follow_check_record_failed", {{"manga_id", f.manga_id}, {"error", r.error().message}});
  };
  auto provider = registry_->Get(f.provider_id);
  if (!provider) {
    record(follows_->RecordError(ctx, f.manga_id, "source non installée"));
    return;
  }
  auto chapters = provider->Chapters(ctx.WithTimeout(kProviderLimit), {f.provider_id, "", f.remote_manga_id});
  if (!chapters) {
    // This tests the caller's context, not the 30-second one, so a source that is merely too slow
    // still gets its error recorded.
    if (ctx.Done()) return;  // stopping: the source did nothing wrong
    record(follows_->RecordError(ctx, f.manga_id, "la source n'a pas répondu"));
    return;
  }
  const auto seen = static_cast<int64_t>(chapters->size());
  // front() on an empty list is undefined, hence the test. An empty list is still recorded as a
  // successful check with a count of 0.
  const std::string latest = chapters->empty() ? "" : chapters->front().name;
  const int64_t fresh = NewChapters(f.last_seen_count, seen);
  record(follows_->RecordCheck(ctx, f.manga_id, seen, fresh, latest));
  if (fresh > 0) log_->Info("follow_new_chapters", {{"manga", f.title}, {"count", fresh}});
}

}  // namespace korvel::follow
