#pragma once
// Login sessions (table sessions). Only the SHA-256 of a session token is stored.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "repository/device_repository.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

struct Session {
  int64_t id = 0;
  int64_t device_id = 0;
  std::string token_hash;
  std::string created_at;
  std::string expires_at;
  std::string last_seen_at;
  std::string revoked_at;
  bool renewed = false;  // not stored: set when validation has just pushed expires_at forward
};

struct VisitBatch {
  std::vector<std::pair<int64_t, std::string>> session_seen;  // session id, time
  std::vector<std::pair<int64_t, std::string>> device_seen;   // device id, time
  std::vector<std::pair<int64_t, std::string>> expiries;      // session id, new expiry
  bool Empty() const { return session_seen.empty() && device_seen.empty() && expiries.empty(); }
};

struct SessionAndDevice {
  Session session;
  std::optional<Device> device;  // nullopt when the session's device row is gone
};

class SessionRepository {
 public:
  explicit SessionRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  Result<Session> Create(const util::Context& ctx, int64_t device_id, std::string_view token_hash,
                         std::string_view expires_at);
  Result<Session> GetByID(const util::Context& ctx, int64_t id);
  // The session with that hash, revoked or not.
  Result<Session> GetByTokenHash(const util::Context& ctx, std::string_view hash);
  // The same, with its device in the same read: the check every request makes.
  Result<SessionAndDevice> GetWithDeviceByTokenHash(const util::Context& ctx, std::string_view hash);
  Result<void> ExtendExpiry(const util::Context& ctx, int64_t id, std::string_view expires_at);
  Result<void> TouchLastSeen(const util::Context& ctx, int64_t id);
  // Writes visits noted in memory (auth::VisitRecorder) in one transaction:
  // last-seen times of sessions and devices, and renewed session expiries,
  // all in the stored time form. Rows gone meanwhile are skipped.
  Result<void> WriteVisits(const util::Context& ctx, const VisitBatch& batch);
  // Sets revoked_at to now, unconditionally.
  Result<void> Revoke(const util::Context& ctx, int64_t id);
  // Revokes the device's sessions that are not revoked yet; earlier revocation times stay.
  Result<void> RevokeByDevice(const util::Context& ctx, int64_t device_id);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
