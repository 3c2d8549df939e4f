#pragma once
// Pairing and sessions: issues pairing tokens and short codes, exchanges one
// for a device and a session, and checks session tokens on every request.
// Its only state of its own is the queue of visits not yet written (VisitRecorder).
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "repository/device_repository.hpp"
#include "repository/pairing_token_repository.hpp"
#include "auth/visit_recorder.hpp"
#include "repository/session_repository.hpp"
#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::auth {

inline constexpr std::chrono::minutes kPairingTokenTTL{10};
inline constexpr std::chrono::hours kSessionTTL{365 * 24};
// Sessions are pushed forward once less than half their lifetime is left.
inline constexpr std::chrono::hours kSessionRenewBelow{4380};
inline constexpr std::string_view kDefaultDeviceName = "Nouvel appareil";

inline const Error ErrInvalidPairingToken{ErrorKind::Invalid, "pairing token invalid, expired, or already used"};
inline const Error ErrInvalidSession{ErrorKind::Invalid, "session invalid, expired, or revoked"};

inline bool IsInvalidPairingToken(const Error& e) { return e.message == ErrInvalidPairingToken.message; }
inline bool IsInvalidSession(const Error& e) { return e.message == ErrInvalidSession.message; }

struct IssuedToken {
  std::string token;  // raw token, or the short code shown as XXXX-XXXX
  util::TimePoint expires_at;
};

struct Paired {
  std::string session_token;  // raw: goes into the cookie and nowhere else
  repository::Device device;
};

struct Validated {
  repository::Session session;
  repository::Device device;
};

class Manager {
 public:
  Manager(repository::SessionRepository sessions, repository::DeviceRepository devices,
          repository::PairingRepository pairing, std::shared_ptr<util::Clock> clock = util::Clock::System());

  // Secure attribute of session cookies; off in the assembled server.
  bool SecureCookies = false;

  // A new single-use pairing token, valid 10 minutes. Earlier ones stay valid.
  Result<IssuedToken> IssuePairingToken(const util::Context& ctx);
  // A new single-use short code ("ABCD-EFGH"), valid 10 minutes.
  Result<IssuedToken> IssueShortPairingCode(const util::Context& ctx);

  // Exchanges a normalised pairing input for a new device and session.
  // ErrInvalidPairingToken when it is unknown, expired or already used.
  Result<Paired> Pair(const util::Context& ctx, std::string_view input, std::string_view device_name);

  // Checks a raw session token; every failure reads as ErrInvalidSession.
  // Notes the visit and renews the session when less than half is left; both
  // are written later by Visits()->Run, so the check itself only reads (from a
  // reader connection) and never waits for the database's write lock.
  Result<Validated> Validate(const util::Context& ctx, std::string_view raw_token);

  // Revokes the session of that token; an unknown token is no error.
  Result<void> Logout(const util::Context& ctx, std::string_view raw_token);
  // Revokes the device and every session of it not yet revoked.
  Result<void> RevokeDevice(const util::Context& ctx, int64_t device_id);

  const std::shared_ptr<util::Clock>& Clock() const { return clock_; }
  // The visits and renewals waiting to be written; runServer runs its task.
  const std::shared_ptr<VisitRecorder>& Visits() const { return visits_; }

 private:
  repository::SessionRepository sessions_;
  repository::DeviceRepository devices_;
  repository::PairingRepository pairing_;
  std::shared_ptr<util::Clock> clock_;
  std::shared_ptr<VisitRecorder> visits_;
};

}  // namespace korvel::auth
