/*
 * Collects visits and renewals in maps keyed by id, so many requests for one session collapse into
 * one entry. Flush swaps the whole queue out, writes it as a batch and merges it back on failure;
 * Run repeats that until its context ends.
 */
#include "auth/visit_recorder.hpp"

#include "database/time.hpp"
#include "util/log.hpp"

namespace korvel::auth {

namespace {

// Moves a time forward only. Callers read the clock before taking the lock, so an older time may
// arrive after a newer one.
void keepLatest(std::map<int64_t, util::TimePoint>& m, int64_t id, util::TimePoint at) {
  auto [it, added] = m.try_emplace(id, at);
  if (!added && it->second < at) it->second = at;
}

std::vector<std::pair<int64_t, std::string>> stamps(const std::map<int64_t, util::TimePoint>& m) {
  std::vector<std::pair<int64_t, std::string>> out;
  out.reserve(m.size());
  for (const auto& [id, at] : m) out.emplace_back(id, database::FormatTime(at));
  return out;
}

}  // namespace

void VisitRecorder::Seen(int64_t session_id, int64_t device_id, util::TimePoint at) {
  std::lock_guard l(mu_);
  keepLatest(queue_.sessions, session_id, at);
  keepLatest(queue_.devices, device_id, at);
}

void VisitRecorder::Renew(int64_t session_id, std::string expires_at) {
  std::lock_guard l(mu_);
  queue_.expiries[session_id] = std::move(expires_at);
}

size_t VisitRecorder::Pending() const {
  std::lock_guard l(mu_);
  return queue_.sessions.size() + queue_.devices.size() + queue_.expiries.size();
}

// Merges instead of assigning, since Seen and Renew may have filled the new queue during the
// failed write.
void VisitRecorder::putBack(Queue q) {
  std::lock_guard l(mu_);
  for (const auto& [id, at] : q.sessions) keepLatest(queue_.sessions, id, at);
  for (const auto& [id, at] : q.devices) keepLatest(queue_.devices, id, at);
  // A renewal queued meanwhile is the newer one.
  for (auto& [id, at] : q.expiries) queue_.expiries.try_emplace(id, std::move(at));
}

Result<void> VisitRecorder::Flush(const util::Context& ctx) {
  // flush_mu_ is taken before mu_ and held through the write, while mu_ covers only the swap. Seen
  // and Renew therefore do not wait for the database.
  std::lock_guard f(flush_mu_);
  Queue taken;
  {
    std::lock_guard l(mu_);
    std::swap(taken, queue_);
  }
  repository::VisitBatch batch{stamps(taken.sessions), stamps(taken.devices), {}};
  // Copied, not moved: taken must stay whole for putBack.
  for (const auto& [id, at] : taken.expiries) batch.expiries.emplace_back(id, at);
  if (batch.Empty()) return {};
  auto r = sessions_.WriteVisits(ctx, batch);
  if (!r) putBack(std::move(taken));
  return r;
}

void VisitRecorder::Run(const util::Context& ctx, util::Logger& log, std::chrono::milliseconds interval) {
  auto flush = [&](const util::Context& c) {
    if (auto r = Flush(c); !r) log.Warn("visit_record_failed", {{"error", r.error().message}});
  };
  while (ctx.Sleep(interval)) flush(ctx);
  // The application context is over by now; the last write must still happen
  // (the database closes only after this task returns).
  flush(util::Context());
}

}  // namespace korvel::auth
