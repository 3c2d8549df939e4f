/*
 * Keeps pairing tokens by hash and records when each was used. Lookups by id and by hash share one
 * template that differs only in SQL text and bound key, while writes go through an acquired
 * connection. An empty consumed_at means unused, and claiming tests and sets it in one UPDATE.
 */
#include "repository/pairing_token_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

#define KR_PAIRING_SELECT "SELECT id, token_hash, created_at, expires_at, consumed_at FROM pairing_tokens "

constexpr const char* kInsert = "INSERT INTO pairing_tokens (token_hash, expires_at) VALUES (?, ?)";
constexpr const char* kByID = KR_PAIRING_SELECT "WHERE id = ?";
constexpr const char* kByHash = KR_PAIRING_SELECT "WHERE token_hash = ?";
constexpr const char* kMarkConsumed = "UPDATE pairing_tokens SET consumed_at = " KORVEL_SQL_NOW " WHERE id = ?";
// The first claim changes 1 row; a second finds consumed_at filled and changes 0.
constexpr const char* kClaim =
    "UPDATE pairing_tokens SET consumed_at = " KORVEL_SQL_NOW " WHERE id = ? AND consumed_at = ''";

// The select list must stay in the field order of PairingToken, which is filled by position.
template <class V>
Result<PairingToken> getOne(database::Db& db, const char* sql, const V& v) {
  auto c = db.Read();
  auto st = TRY_WRAP(c.Prepare(sql), "scan pairing token");
  st.Bind(1, v);
  if (!TRY_WRAP(st.Step(), "scan pairing token")) return NoRows("scan pairing token");
  return PairingToken{st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
}

}  // namespace

Result<PairingToken> PairingRepository::Create(const util::Context& ctx, std::string_view token_hash,
                                               std::string_view expires_at) {
  int64_t id = 0;
  {
    // The id is read while c is still held, and the scope gives c back before GetByID takes a read
    // connection.
    auto c = db_->Acquire();
    TRY_WRAP(c.Run(kInsert, token_hash, expires_at), "insert pairing token");
    id = c.LastInsertId();
  }
  // Reading the row back supplies created_at, which the insert leaves to the table.
  auto t = GetByID(ctx, id);
  if (!t) return Wrap(t.error(), "read inserted pairing token id");
  return t;
}

Result<PairingToken> PairingRepository::GetByID(const util::Context& ctx, int64_t id) {
  return getOne(*db_, kByID, id);
}

Result<PairingToken> PairingRepository::GetByTokenHash(const util::Context& ctx, std::string_view hash) {
  return getOne(*db_, kByHash, hash);
}

Result<void> PairingRepository::MarkConsumed(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kMarkConsumed, id), "mark pairing token {} consumed", id);
  return {};
}

Result<bool> PairingRepository::Claim(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kClaim, id), "claim pairing token {}", id);
  // Read under the same lock: the connection is ours until c goes away.
  return c.Changes() == 1;
}

StatementSet statements::PairingTokens() { return {"pairing token", {kInsert, kByID, kByHash, kMarkConsumed, kClaim}}; }

}  // namespace korvel::repository
