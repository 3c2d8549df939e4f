#include "auth/manager.hpp"

#include "auth/token.hpp"
#include "database/time.hpp"

namespace korvel::auth {

Manager::Manager(repository::SessionRepository sessions, repository::DeviceRepository devices,
                 repository::PairingRepository pairing, std::shared_ptr<util::Clock> clock)
    : sessions_(std::move(sessions)),
      devices_(std::move(devices)),
      pairing_(std::move(pairing)),
      clock_(std::move(clock)),
      visits_(std::make_shared<VisitRecorder>(sessions_)) {}

Result<IssuedToken> Manager::IssuePairingToken(const util::Context& ctx) {
  auto t = TRY(GenerateToken());
  auto expires = clock_->Now() + kPairingTokenTTL;
  TRY(pairing_.Create(ctx, t.hash, database::FormatTime(expires)));
  return IssuedToken{std::move(t.raw), expires};
}

Result<IssuedToken> Manager::IssueShortPairingCode(const util::Context& ctx) {
  auto code = TRY(GenerateShortCode());
  auto expires = clock_->Now() + kPairingTokenTTL;
  TRY(pairing_.Create(ctx, HashToken(code), database::FormatTime(expires)));
  return IssuedToken{DisplayCode(code), expires};
}

Result<Paired> Manager::Pair(const util::Context& ctx, std::string_view input, std::string_view device_name) {
  auto token = pairing_.GetByTokenHash(ctx, HashToken(input));
  if (!token) {
    if (token.error().Is(ErrorKind::NotFound)) return ErrInvalidPairingToken;
    return token.error();
  }
  if (!token->consumed_at.empty()) return ErrInvalidPairingToken;
  auto expires = database::ParseTime(token->expires_at);
  if (!expires || clock_->Now() > *expires) return ErrInvalidPairingToken;

  // Take the token before anything is created: of several requests racing
  // with one token exactly one gets past here, and the losers leave nothing behind.
  if (!TRY(pairing_.Claim(ctx, token->id))) return ErrInvalidPairingToken;

  auto device = TRY(devices_.Create(ctx, device_name.empty() ? kDefaultDeviceName : device_name));
  auto session = TRY(GenerateToken());
  TRY(sessions_.Create(ctx, device.id, session.hash, database::FormatTime(clock_->Now() + kSessionTTL)));
  return Paired{std::move(session.raw), std::move(device)};
}

Result<Validated> Manager::Validate(const util::Context& ctx, std::string_view raw_token) {
  // Session and device come from one read: this runs on every request.
  auto found = sessions_.GetWithDeviceByTokenHash(ctx, HashToken(raw_token));
  if (!found) return ErrInvalidSession;
  auto session = &found->session;
  if (!session->revoked_at.empty()) return ErrInvalidSession;
  auto expires = database::ParseTime(session->expires_at);
  const auto now = clock_->Now();
  if (!expires || now > *expires) return ErrInvalidSession;

  auto& device = found->device;
  if (!device || !device->Active()) return ErrInvalidSession;

  // Noted in memory only: visits of a second share one write, and a failed
  // write is retried later instead of logging the device out.
  visits_->Seen(session->id, device->id, now);

  if (*expires - now < kSessionRenewBelow) {
    // The cookie carries the new expiry at once; the row follows within a
    // second. Until then the next requests queue the same renewal again.
    auto renewed = database::FormatTime(now + kSessionTTL);
    visits_->Renew(session->id, renewed);
    session->expires_at = std::move(renewed);
    session->renewed = true;
  }
  return Validated{std::move(*session), std::move(*device)};
}

Result<void> Manager::Logout(const util::Context& ctx, std::string_view raw_token) {
  auto session = sessions_.GetByTokenHash(ctx, HashToken(raw_token));
  if (!session) {
    if (session.error().Is(ErrorKind::NotFound)) return {};
    return session.error();
  }
  return sessions_.Revoke(ctx, session->id);
}

Result<void> Manager::RevokeDevice(const util::Context& ctx, int64_t device_id) {
  TRY(devices_.Revoke(ctx, device_id));
  return sessions_.RevokeByDevice(ctx, device_id);
}

}  // namespace korvel::auth
