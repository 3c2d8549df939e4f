/*
 * Stores and looks up login sessions with fixed SQL statements. Lookups take a read connection and
 * turn the row into a Session through one shared decoder; writes go through the connection from
 * Acquire, and a batch of visits shares one transaction. A lookup without a match gives the NoRows
 * error, while the updates do not check whether a row matched. Revoked and expired sessions are
 * returned like the others, so callers have to look at revoked_at and expires_at themselves.
 */
#include "repository/session_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

// readSession reads these by position, 0 to 6, and the device columns of the joined query start at
// 7. Adding or moving a column means changing both.
#define KR_SESSION_COLUMNS "s.id, s.device_id, s.token_hash, s.created_at, s.expires_at, s.last_seen_at, s.revoked_at"

constexpr const char* kInsert = "INSERT INTO sessions (device_id, token_hash, expires_at) VALUES (?, ?, ?)";
constexpr const char* kByID = "SELECT " KR_SESSION_COLUMNS " FROM sessions s WHERE s.id = ?";
constexpr const char* kByHash = "SELECT " KR_SESSION_COLUMNS " FROM sessions s WHERE s.token_hash = ?";
// LEFT JOIN keeps a session whose device row is gone; its device columns then come back as NULL.
constexpr const char* kWithDeviceByHash =
    "SELECT " KR_SESSION_COLUMNS
    ", d.id, d.name, d.created_at, d.last_seen_at, d.revoked_at "
    "FROM sessions s LEFT JOIN devices d ON d.id = s.device_id WHERE s.token_hash = ?";
constexpr const char* kExtend = "UPDATE sessions SET expires_at = ? WHERE id = ?";
constexpr const char* kTouch = "UPDATE sessions SET last_seen_at = " KORVEL_SQL_NOW " WHERE id = ?";
constexpr const char* kSetLastSeen = "UPDATE sessions SET last_seen_at = ? WHERE id = ?";
constexpr const char* kSetDeviceLastSeen = "UPDATE devices SET last_seen_at = ? WHERE id = ?";
constexpr const char* kRevoke = "UPDATE sessions SET revoked_at = " KORVEL_SQL_NOW " WHERE id = ?";
// The empty text, not NULL, marks a session as not revoked.
constexpr const char* kRevokeByDevice =
    "UPDATE sessions SET revoked_at = " KORVEL_SQL_NOW " WHERE device_id = ? AND revoked_at = ''";

Session readSession(const database::Stmt& st) {
  Session s;
  s.id = st.Int(0);
  s.device_id = st.Int(1);
  s.token_hash = st.Text(2);
  s.created_at = st.Text(3);
  s.expires_at = st.Text(4);
  s.last_seen_at = st.Text(5);
  s.revoked_at = st.Text(6);
  return s;
}

// V lets one body serve both lookups: the id is bound as an integer, the hash as text.
template <class V>
Result<Session> getOne(database::Db& db, const char* sql, const V& v) {
  auto c = db.Read();
  auto st = TRY_WRAP(c.Prepare(sql), "scan session");
  st.Bind(1, v);
  if (!TRY_WRAP(st.Step(), "scan session")) return NoRows("scan session");
  return readSession(st);
}

}  // namespace

Result<Session> SessionRepository::Create(const util::Context& ctx, int64_t device_id, std::string_view token_hash,
                                          std::string_view expires_at) {
  // The inner block gives up the write connection before GetByID asks for a reader. The new id has
  // to be taken inside it, on the connection that did the insert.
  int64_t id = 0;
  {
    auto c = db_->Acquire();
    TRY_WRAP(c.Run(kInsert, device_id, token_hash, expires_at), "insert session");
    id = c.LastInsertId();
  }
  // The insert names just three columns, so the row is read back to return what the table filled
  // in for the others.
  auto s = GetByID(ctx, id);
  if (!s) return Wrap(s.error(), "read inserted session id");
  return s;
}

Result<Session> SessionRepository::GetByID(const util::Context& ctx, int64_t id) { return getOne(*db_, kByID, id); }

Result<Session> SessionRepository::GetByTokenHash(const util::Context& ctx, std::string_view hash) {
  return getOne(*db_, kByHash, hash);
}

Result<SessionAndDevice> SessionRepository::GetWithDeviceByTokenHash(const util::Context& ctx, std::string_view hash) {
  // A reader: this runs on every request, network threads included, and must
  // not wait for whoever holds the write lock.
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kWithDeviceByHash), "scan session");
  st.Bind(1, hash);
  if (!TRY_WRAP(st.Step(), "scan session")) return NoRows("scan session");
  SessionAndDevice out{readSession(st), std::nullopt};
  // Column 7 is d.id, which is NULL only when the join found no device.
  if (!st.IsNull(7)) out.device = ReadDevice(st, 7);
  return out;
}

Result<void> SessionRepository::ExtendExpiry(const util::Context& ctx, int64_t id, std::string_view expires_at) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kExtend, expires_at, id), "extend session {}", id);
  return {};
}

Result<void> SessionRepository::TouchLastSeen(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kTouch, id), "touch session {}", id);
  return {};
}

Result<void> SessionRepository::WriteVisits(const util::Context& ctx, const VisitBatch& batch) {
  // An empty batch returns before taking the write connection.
  if (batch.Empty()) return {};
  auto c = db_->Acquire();
  // The commit comes after all three loops, and a failing update returns before reaching it.
  auto tx = TRY_WRAP(c.Begin(), "record visits");
  // The pairs hold the id first, but the statements take the time first, hence the swapped
  // arguments.
  for (const auto& [id, at] : batch.session_seen) TRY_WRAP(c.Run(kSetLastSeen, at, id), "touch session {}", id);
  for (const auto& [id, at] : batch.device_seen) TRY_WRAP(c.Run(kSetDeviceLastSeen, at, id), "touch device {}", id);
  for (const auto& [id, at] : batch.expiries) TRY_WRAP(c.Run(kExtend, at, id), "extend session {}", id);
  TRY_WRAP(tx.Commit(), "record visits");
  return {};
}

Result<void> SessionRepository::Revoke(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRevoke, id), "revoke session {}", id);
  return {};
}

Result<void> SessionRepository::RevokeByDevice(const util::Context& ctx, int64_t device_id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRevokeByDevice, device_id), "revoke sessions for device {}", device_id);
  return {};
}

// Lists every statement defined above; a new one has to be added here too.
StatementSet statements::Sessions() {
  return {"session",
          {kInsert, kByID, kByHash, kWithDeviceByHash, kExtend, kTouch, kSetLastSeen, kSetDeviceLastSeen, kRevoke,
           kRevokeByDevice}};
}

}  // namespace korvel::repository
