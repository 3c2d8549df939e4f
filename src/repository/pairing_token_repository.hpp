#pragma once
// One-time pairing tokens and short codes (table pairing_tokens), stored as hashes.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

struct PairingToken {
  int64_t id = 0;
  std::string token_hash;
  std::string created_at;
  std::string expires_at;
  std::string consumed_at;  // empty until used
};

class PairingRepository {
 public:
  explicit PairingRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  Result<PairingToken> Create(const util::Context& ctx, std::string_view token_hash, std::string_view expires_at);
  Result<PairingToken> GetByID(const util::Context& ctx, int64_t id);
  // The token with that hash, consumed or not.
  Result<PairingToken> GetByTokenHash(const util::Context& ctx, std::string_view hash);
  // Sets consumed_at to now, unconditionally.
  Result<void> MarkConsumed(const util::Context& ctx, int64_t id);
  // Sets consumed_at to now only if the token is still unused, in one statement:
  // true when this call took it. Concurrent pairings with one token race here,
  // and exactly one of them wins.
  Result<bool> Claim(const util::Context& ctx, int64_t id);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
