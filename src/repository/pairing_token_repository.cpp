#include "repository/pairing_token_repository.hpp"

#include "database/sqlite.hpp"

namespace korvel::repository {

namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
constexpr std::string_view kColumns =
    "SELECT id, token_hash, created_at, expires_at, consumed_at FROM pairing_tokens";

template <class V>
Result<PairingToken> getOne(database::Db& db, std::string_view where, const V& v) {
  auto c = db.Acquire();
  auto st = TRY_WRAP(c.Prepare(fmt::format("{} WHERE {} = ?", kColumns, where)), "scan pairing token");
  st.Bind(1, v);
  if (!TRY_WRAP(st.Step(), "scan pairing token"))
    return Error{ErrorKind::NotFound, "scan pairing token: sql: no rows in result set"};
  return PairingToken{st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
}

}  // namespace

Result<PairingToken> PairingRepository::Create(const util::Context& ctx, std::string_view token_hash, std::string_view expires_at) {
  int64_t id = 0;
  {
    auto c = db_->Acquire();
    TRY_WRAP(c.Run("INSERT INTO pairing_tokens (token_hash, expires_at) VALUES (?, ?)", token_hash, expires_at),
             "insert pairing token");
    id = c.LastInsertId();
  }
  auto t = GetByID(ctx, id);
  if (!t) return Wrap(t.error(), "read inserted pairing token id");
  return t;
}

Result<PairingToken> PairingRepository::GetByID(const util::Context& ctx, int64_t id) { return getOne(*db_, "id", id); }

Result<PairingToken> PairingRepository::GetByTokenHash(const util::Context& ctx, std::string_view hash) {
  return getOne(*db_, "token_hash", hash);
}

Result<void> PairingRepository::MarkConsumed(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(fmt::format("UPDATE pairing_tokens SET consumed_at = {} WHERE id = ?", kNow), id),
           "mark pairing token {} consumed", id);
  return {};
}

Result<bool> PairingRepository::Claim(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(fmt::format("UPDATE pairing_tokens SET consumed_at = {} WHERE id = ? AND consumed_at = ''", kNow),
                 id),
           "claim pairing token {}", id);
  // Read under the same lock: the connection is ours until c goes away.
  return c.Changes() == 1;
}

}  // namespace korvel::repository
