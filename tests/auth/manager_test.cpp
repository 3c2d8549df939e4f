// Pairing, validation, renewal and revocation against a real database, with
// a clock the tests move.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include "auth/manager.hpp"
#include "auth/token.hpp"
#include "database/time.hpp"
#include "support/fresh_db.hpp"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;
const util::Context ctx;

util::TimePoint at(const char* text) { return database::ParseTime(text).value(); }

// The clock starts at a fixed instant, so stored times can be compared as literal text. The
// manager comes last because it is built from the repositories and the clock above it.
class ManagerTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  repository::DeviceRepository devices{f.db};
  repository::SessionRepository sessions{f.db};
  repository::PairingRepository pairing{f.db};
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(at("2026-03-01T12:00:00.000Z"));
  Manager m{sessions, devices, pairing, clock};

  // Counts every row, revoked devices included, unlike CountActive. A refused pairing that left a
  // row behind would show up here.
  int64_t deviceCount() {
    auto c = f.db->Acquire();
    return c.QueryInt("SELECT COUNT(*) FROM devices").value();
  }
};

TEST_F(ManagerTest, PairWithTokenStoresOnlyHashes) {
  auto issued = m.IssuePairingToken(ctx).value();
  EXPECT_EQ(issued.token.size(), kTokenLength);
  EXPECT_EQ(issued.expires_at, clock->Now() + 10min);
  auto row = pairing.GetByTokenHash(ctx, HashToken(issued.token)).value();
  // 12:00 plus ten minutes, stored in UTC with milliseconds.
  EXPECT_EQ(row.expires_at, "2026-03-01T12:10:00.000Z");

  auto p = m.Pair(ctx, issued.token, "Téléphone").value();
  EXPECT_EQ(p.device.name, "Téléphone");
  EXPECT_EQ(p.session_token.size(), kTokenLength);
  auto s = sessions.GetByTokenHash(ctx, HashToken(p.session_token)).value();
  EXPECT_EQ(s.device_id, p.device.id);
  // 365 days after the start; no 29 February falls in between, so the date is the same a year on.
  EXPECT_EQ(s.expires_at, "2027-03-01T12:00:00.000Z");

  // Nothing raw reaches the database.
  auto c = f.db->Acquire();
  // The lookup by hash above found the row. Searching the same column for the raw token finds
  // none, so only the hash was stored.
  EXPECT_EQ(c.QueryInt("SELECT COUNT(*) FROM pairing_tokens WHERE token_hash = ?", issued.token).value(), 0);
  EXPECT_EQ(c.QueryInt("SELECT COUNT(*) FROM sessions WHERE token_hash = ?", p.session_token).value(), 0);
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char can hold.
std::string lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

TEST_F(ManagerTest, ShortCodeInAnyTypedForm) {
  // How a code shown as ABCD-EFGH gets typed: "abcd efgh", "ABCD-EFGH", "abcdefgh".
  using Typing = std::string (*)(const std::string&);
  // The dash sits at index 4, so substr(0, 4) and substr(5) give the two halves without it.
  const Typing typings[] = {
      [](const std::string& s) { return lower(s.substr(0, 4) + " " + s.substr(5)); },
      [](const std::string& s) { return s; },
      [](const std::string& s) { return lower(s.substr(0, 4) + s.substr(5)); },
  };
  // Each form needs its own code, since a successful pairing uses the code up.
  for (auto typing : typings) {
    auto code = m.IssueShortPairingCode(ctx).value();
    ASSERT_EQ(code.token.size(), 9u);
    ASSERT_EQ(code.token[4], '-');
    EXPECT_EQ(code.expires_at, clock->Now() + 10min);
    std::string typed = typing(code.token);
    SCOPED_TRACE(typed);
    // The caller normalizes before pairing, so each typed form must come back to what was stored
    // at issue. The empty name is replaced by the default one.
    auto p = m.Pair(ctx, NormalizePairingInput(typed), "");
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->device.name, "Nouvel appareil");
  }
}

TEST_F(ManagerTest, PairRefusals) {
  auto once = m.IssuePairingToken(ctx).value();
  ASSERT_TRUE(m.Pair(ctx, once.token, "a"));
  auto again = m.Pair(ctx, once.token, "b");
  ASSERT_FALSE(again);
  EXPECT_TRUE(IsInvalidPairingToken(again.error()));

  auto unknown = m.Pair(ctx, "no-such-token", "");
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(IsInvalidPairingToken(unknown.error()));

  // Both tokens are issued at the same instant and so expire together. Two are needed because the
  // first is used up proving that exactly ten minutes is still accepted, while the second is tried
  // one second later.
  auto edge = m.IssuePairingToken(ctx).value();
  auto late = m.IssuePairingToken(ctx).value();
  clock->Advance(10min);
  EXPECT_TRUE(m.Pair(ctx, edge.token, "")) << "accepted at its exact expiry";
  clock->Advance(1s);
  auto expired = m.Pair(ctx, late.token, "");
  ASSERT_FALSE(expired);
  EXPECT_TRUE(IsInvalidPairingToken(expired.error()));

  // An expiry that does not parse makes the token invalid.
  ASSERT_TRUE(pairing.Create(ctx, HashToken("garbled"), "tomorrow"));
  // The row exists under this hash, so the refusal comes from its unreadable expiry and not from a
  // failed lookup.
  EXPECT_TRUE(IsInvalidPairingToken(m.Pair(ctx, "garbled", "").error()));

  // The two devices come from the first use of once and from edge.
  EXPECT_EQ(deviceCount(), 2) << "refused pairings create no device";
}

TEST_F(ManagerTest, ConcurrentPairingsWithOneTokenMakeOneDevice) {
  auto issued = m.IssuePairingToken(ctx).value();
  // Every thread adds to exactly one counter. other must stay zero: a loser of the race has to see
  // a used token, not a storage error caused by contention. The 20 attempts then split into 1 and
  // 19.
  std::atomic<int> ok{0}, invalid{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 20; ++i)
    threads.emplace_back([&] {
      auto p = m.Pair(ctx, issued.token, "x");
      if (p)
        ++ok;
      else if (IsInvalidPairingToken(p.error()))
        ++invalid;
      else
        ++other;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 1);
  EXPECT_EQ(invalid.load(), 19);
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(deviceCount(), 1);
}

TEST_F(ManagerTest, ValidateRecordsTheVisit) {
  auto p = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "PC").value();
  {
    // Backdates both rows so that a later change is certain to come from the visit. The inner
    // scope gives the connection back before the flush has to write.
    auto c = f.db->Acquire();
    ASSERT_TRUE(c.Run("UPDATE devices SET last_seen_at = '2000-01-01T00:00:00.000Z'"));
    ASSERT_TRUE(c.Run("UPDATE sessions SET last_seen_at = '2000-01-01T00:00:00.000Z'"));
  }
  auto v = m.Validate(ctx, p.session_token).value();
  EXPECT_EQ(v.device.id, p.device.id);
  EXPECT_FALSE(v.session.renewed);
  // The check itself writes nothing: the visit waits in memory for the flush.
  EXPECT_EQ(devices.GetByID(ctx, p.device.id).value().last_seen_at, "2000-01-01T00:00:00.000Z");
  // One pending entry for the device and one for the session, the two rows read back after the
  // flush.
  EXPECT_EQ(m.Visits()->Pending(), 2u);
  ASSERT_TRUE(m.Visits()->Flush(ctx));
  EXPECT_EQ(devices.GetByID(ctx, p.device.id).value().last_seen_at, "2026-03-01T12:00:00.000Z");
  EXPECT_EQ(sessions.GetByID(ctx, v.session.id).value().last_seen_at, "2026-03-01T12:00:00.000Z");
}

TEST_F(ManagerTest, ValidateNeverTakesTheWriter) {
  auto p = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "PC").value();
  auto id = sessions.GetByTokenHash(ctx, HashToken(p.session_token)).value().id;
  // With 24 hours left a renewal is due, which makes this the check most tempted to write.
  ASSERT_TRUE(sessions.ExtendExpiry(ctx, id, database::FormatTime(clock->Now() + 24h)));
  // Another thread holds the writer for the whole check (and a renewal is
  // due): were the check to write, it would wait here until the bound.
  std::promise<void> held, release;
  // Signals once it holds the connection, then keeps it until released.
  std::thread writer([&] {
    auto c = f.db->Acquire();
    held.set_value();
    release.get_future().wait();
  });
  // Without this wait Validate might finish before the writer is taken, and the test would pass
  // without proving anything.
  held.get_future().wait();
  // Runs on its own thread so that the wait below can give up after 10 s instead of hanging the
  // test.
  auto v = std::async(std::launch::async, [&] { return m.Validate(ctx, p.session_token); });
  bool answered = v.wait_for(10s) == std::future_status::ready;
  // Release and join come before the assertion. A failed ASSERT returns at once, and destroying a
  // thread that is still joinable ends the whole program.
  release.set_value();
  writer.join();
  ASSERT_TRUE(answered);
  auto got = v.get();
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->session.renewed);
  ASSERT_TRUE(m.Visits()->Flush(ctx));
  // The new expiry is decided during the check but reaches the row only through the flush.
  EXPECT_EQ(sessions.GetByID(ctx, id).value().expires_at, got->session.expires_at);
}

TEST_F(ManagerTest, SlidingRenewal) {
  struct Case {
    std::chrono::hours left;
    bool renewed;
  };
  // The limit is 4380 hours, half of a 365-day year of 8760, and must be strictly undercut: 4380
  // stays, 4379 renews. 200 days are 4800 hours and stay; 100 days are 2400 and renew.
  const Case cases[] = {{200 * 24h, false}, {4380h, false}, {4379h, true}, {100 * 24h, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.left.count());
    auto p = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "").value();
    auto id = sessions.GetByTokenHash(ctx, HashToken(p.session_token)).value().id;
    ASSERT_TRUE(sessions.ExtendExpiry(ctx, id, database::FormatTime(clock->Now() + c.left)));
    auto v = m.Validate(ctx, p.session_token).value();
    EXPECT_EQ(v.session.renewed, c.renewed);
    // A renewal counts the full lifetime from now and does not add it to the time left; otherwise
    // the expiry stays as it was.
    auto want = database::FormatTime(clock->Now() + (c.renewed ? std::chrono::hours(kSessionTTL) : c.left));
    EXPECT_EQ(v.session.expires_at, want);
    ASSERT_TRUE(m.Visits()->Flush(ctx));
    EXPECT_EQ(sessions.GetByID(ctx, id).value().expires_at, want);
  }
}

TEST_F(ManagerTest, ValidateRefusals) {
  auto p = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "").value();
  auto id = sessions.GetByTokenHash(ctx, HashToken(p.session_token)).value().id;

  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, "unknown").error()));
  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, "").error()));

  // ExtendExpiry stores the text it is given, so the tests also use it to plant an unreadable
  // expiry or move one back.
  ASSERT_TRUE(sessions.ExtendExpiry(ctx, id, "not a time"));
  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, p.session_token).error()));

  // The expiry is inclusive: with exactly no time left the session still passes, one millisecond
  // later it does not.
  ASSERT_TRUE(sessions.ExtendExpiry(ctx, id, database::FormatTime(clock->Now() + 1h)));
  clock->Advance(1h);
  EXPECT_TRUE(m.Validate(ctx, p.session_token)) << "valid at its exact expiry";
  // That validation renewed it; put the expiry back just behind now.
  ASSERT_TRUE(sessions.ExtendExpiry(ctx, id, database::FormatTime(clock->Now() - 1ms)));
  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, p.session_token).error()));
}

TEST_F(ManagerTest, LogoutAndDeviceRevocation) {
  auto a = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "a").value();
  auto b = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "b").value();

  ASSERT_TRUE(m.Logout(ctx, a.session_token));
  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, a.session_token).error()));
  // Logout succeeds for a session already ended and for a token never issued, so a client can
  // repeat it without handling an error.
  EXPECT_TRUE(m.Logout(ctx, a.session_token)) << "logging out twice is fine";
  EXPECT_TRUE(m.Logout(ctx, "never-issued"));

  // A second session of b's device, as if paired twice from one browser.
  auto extra = GenerateToken().value();
  // Only the hash goes into the row; the raw half is what a browser would present.
  ASSERT_TRUE(sessions.Create(ctx, b.device.id, extra.hash, database::FormatTime(clock->Now() + 24h)));
  // Shows that the extra session works first, so its refusal below can only come from the
  // revocation.
  ASSERT_TRUE(m.Validate(ctx, extra.raw));

  ASSERT_TRUE(m.RevokeDevice(ctx, b.device.id));
  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, b.session_token).error()));
  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, extra.raw).error()));
  // Revoking keeps the device's row and marks it inactive.
  EXPECT_FALSE(devices.GetByID(ctx, b.device.id).value().Active());
  // The device left is a's: logging out ended its session but did not revoke the device.
  EXPECT_EQ(devices.CountActive(ctx).value(), 1);
}

TEST_F(ManagerTest, RevokedDeviceWithLiveSessionIsRefused) {
  auto p = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "").value();
  // Unlike the manager's RevokeDevice, this touches only the device, so Validate must check the
  // device as well as the session.
  ASSERT_TRUE(devices.Revoke(ctx, p.device.id));  // the session row itself stays unrevoked
  EXPECT_TRUE(IsInvalidSession(m.Validate(ctx, p.session_token).error()));
}

TEST_F(ManagerTest, DatabaseFailureReadsAsInvalidSession) {
  auto p = m.Pair(ctx, m.IssuePairingToken(ctx).value().token, "").value();
  f.db->Close();
  auto v = m.Validate(ctx, p.session_token);
  ASSERT_FALSE(v);
  // Validate turns a storage failure into an invalid session, so a caller cannot tell the two
  // apart and access is refused either way.
  EXPECT_TRUE(IsInvalidSession(v.error()));
  // Pairing reports storage failures as they are.
  auto pair = m.Pair(ctx, "whatever", "");
  ASSERT_FALSE(pair);
  EXPECT_FALSE(IsInvalidPairingToken(pair.error()));
}

}  // namespace
}  // namespace korvel::auth
