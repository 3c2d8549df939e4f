#include "repository/session_repository.hpp"

#include "database/sqlite.hpp"

namespace korvel::repository {

namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
constexpr std::string_view kColumns =
    "SELECT id, device_id, token_hash, created_at, expires_at, last_seen_at, revoked_at FROM sessions";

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

template <class V>
Result<Session> getOne(database::Db& db, std::string_view where, const V& v) {
  auto c = db.Acquire();
  auto st = TRY_WRAP(c.Prepare(fmt::format("{} WHERE {} = ?", kColumns, where)), "scan session");
  st.Bind(1, v);
  if (!TRY_WRAP(st.Step(), "scan session"))
    return Error{ErrorKind::NotFound, "scan session: sql: no rows in result set"};
  return readSession(st);
}

}  // namespace

Result<Session> SessionRepository::Create(const util::Context& ctx, int64_t device_id, std::string_view token_hash,
                                          std::string_view expires_at) {
  int64_t id = 0;
  {
    auto c = db_->Acquire();
    TRY_WRAP(c.Run("INSERT INTO sessions (device_id, token_hash, expires_at) VALUES (?, ?, ?)", device_id,
                   token_hash, expires_at),
             "insert session");
    id = c.LastInsertId();
  }
  auto s = GetByID(ctx, id);
  if (!s) return Wrap(s.error(), "read inserted session id");
  return s;
}

Result<Session> SessionRepository::GetByID(const util::Context& ctx, int64_t id) { return getOne(*db_, "id", id); }

Result<Session> SessionRepository::GetByTokenHash(const util::Context& ctx, std::string_view hash) {
  return getOne(*db_, "token_hash", hash);
}

Result<SessionAndDevice> SessionRepository::GetWithDeviceByTokenHash(const util::Context& ctx,
                                                                     std::string_view hash) {
  auto c = db_->Acquire();
  auto st = TRY_WRAP(c.Prepare("SELECT s.id, s.device_id, s.token_hash, s.created_at, s.expires_at, s.last_seen_at, "
                               "s.revoked_at, d.id, d.name, d.created_at, d.last_seen_at, d.revoked_at "
                               "FROM sessions s LEFT JOIN devices d ON d.id = s.device_id WHERE s.token_hash = ?"),
                     "scan session");
  st.Bind(1, hash);
  if (!TRY_WRAP(st.Step(), "scan session"))
    return Error{ErrorKind::NotFound, "scan session: sql: no rows in result set"};
  SessionAndDevice out{readSession(st), std::nullopt};
  if (!st.IsNull(7)) out.device = Device{st.Int(7), st.Text(8), st.Text(9), st.Text(10), st.Text(11)};
  return out;
}

Result<void> SessionRepository::ExtendExpiry(const util::Context& ctx, int64_t id, std::string_view expires_at) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run("UPDATE sessions SET expires_at = ? WHERE id = ?", expires_at, id), "extend session {}", id);
  return {};
}

Result<void> SessionRepository::TouchLastSeen(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(fmt::format("UPDATE sessions SET last_seen_at = {} WHERE id = ?", kNow), id),
           "touch session {}", id);
  return {};
}

Result<void> SessionRepository::Revoke(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(fmt::format("UPDATE sessions SET revoked_at = {} WHERE id = ?", kNow), id),
           "revoke session {}", id);
  return {};
}

Result<void> SessionRepository::RevokeByDevice(const util::Context& ctx, int64_t device_id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(fmt::format("UPDATE sessions SET revoked_at = {} WHERE device_id = ? AND revoked_at = ''", kNow),
                 device_id),
           "revoke sessions for device {}", device_id);
  return {};
}

}  // namespace korvel::repository
