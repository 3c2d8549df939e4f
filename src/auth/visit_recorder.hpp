#pragma once
// Visits noted by the session check, written to the database later.
//
// The check runs on every request, some on network threads, and must never
// wait for the database's write lock (another process, a backup or a scan may
// hold it for seconds). So it only notes here when a session and its device
// were last seen, and the renewed expiry of a session; a background task
// writes what is pending at most once a second, and a last time on shutdown.
// Last-seen times read from the database (device list, /auth/me) may
// therefore lag the real last visit by up to a second.
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "repository/session_repository.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::util {
class Logger;
}

namespace korvel::auth {

inline constexpr std::chrono::seconds kVisitFlushInterval{1};

class VisitRecorder {
 public:
  explicit VisitRecorder(repository::SessionRepository sessions) : sessions_(std::move(sessions)) {}

  // Notes a visit of that session and device at `at`; the latest one wins.
  // Never touches the database.
  void Seen(int64_t session_id, int64_t device_id, util::TimePoint at);
  // Queues a new expiry (stored form) for the session.
  void Renew(int64_t session_id, std::string expires_at);

  // Writes everything pending in one transaction. On failure what was taken
  // goes back into the queue (unless newer notes came meanwhile) for the next try.
  Result<void> Flush(const util::Context& ctx);
  // Number of sessions, devices and renewals waiting to be written.
  size_t Pending() const;

  // The background task: flushes every interval until ctx ends, then a last
  // time. Failures are logged as warnings and retried; they never end a session.
  void Run(const util::Context& ctx, util::Logger& log, std::chrono::milliseconds interval = kVisitFlushInterval);

 private:
  struct Queue {
    std::map<int64_t, util::TimePoint> sessions;
    std::map<int64_t, util::TimePoint> devices;
    std::map<int64_t, std::string> expiries;
  };
  void putBack(Queue q);

  repository::SessionRepository sessions_;
  mutable std::mutex mu_;
  Queue queue_;
  // One flush at a time: a slow write must not be overtaken by the next one.
  std::mutex flush_mu_;
};

}  // namespace korvel::auth
