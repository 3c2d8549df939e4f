// Devices, sessions and pairing tokens against a real migrated database.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>
#include <vector>

#include "database/sqlite.hpp"
#include "repository/device_repository.hpp"
#include "repository/pairing_token_repository.hpp"
#include "repository/session_repository.hpp"
#include "support/fresh_db.hpp"

namespace korvel::repository {
namespace {

// It is const and nothing here cancels it, so a failed call in these tests can't come from a
// cancelled context.
const util::Context ctx;

// Checks the shape of the text, not whether the date exists. The whole string has to match, so an
// empty string fails, and so does "2030-01-01T00:00:00Z", which lacks the three digits of
// milliseconds.
bool isStoredTime(const std::string& s) {
  // Static, so the pattern is compiled on the first call and reused afterwards.
  static const std::regex re(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)");
  return std::regex_match(s, re);
}

// Puts a column back in time so that a later "now" write is visible.
void setColumn(database::Db& db, const std::string& table, const std::string& col, int64_t id,
               const std::string& value) {
  // Table and column are joined into the SQL because a placeholder can bind values but not names.
  // A failed ASSERT leaves this helper only; the calling test carries on.
  auto c = db.Acquire();
  ASSERT_TRUE(c.Run("UPDATE " + table + " SET " + col + " = ? WHERE id = ?", value, id));
}

// The stored times have a fixed width with the largest unit first, so comparing them as text
// compares them as times. A time written now is greater than this one.
constexpr const char* kOld = "2020-01-01T00:00:00.000Z";

// The database is declared first because members are built in that order and the repositories take
// f.db. GoogleTest builds a new fixture for each test, so no rows carry over between them.
class AccountRepositories : public ::testing::Test {
 protected:
  testing::FreshDb f;
  DeviceRepository devices{f.db};
  SessionRepository sessions{f.db};
  PairingRepository pairing{f.db};
};

TEST_F(AccountRepositories, DeviceLifecycle) {
  EXPECT_EQ(devices.CountActive(ctx).value(), 0);

  auto a = devices.Create(ctx, "Téléphone").value();
  auto b = devices.Create(ctx, "").value();
  EXPECT_GT(a.id, 0);
  EXPECT_EQ(a.name, "Téléphone");
  EXPECT_EQ(b.name, "");
  EXPECT_TRUE(isStoredTime(a.created_at)) << a.created_at;
  EXPECT_TRUE(isStoredTime(a.last_seen_at));
  EXPECT_TRUE(a.revoked_at.empty());
  EXPECT_EQ(devices.CountActive(ctx).value(), 2);

  // created_at decides the order, not the id.
  setColumn(*f.db, "devices", "created_at", b.id, kOld);
  ASSERT_TRUE(devices.Revoke(ctx, b.id));
  // b was created second but is now dated 2020, so the list has to read b, a.
  auto list = devices.List(ctx).value();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].id, b.id);
  EXPECT_FALSE(list[0].Active()) << "revoked devices stay listed";
  EXPECT_EQ(list[1].id, a.id);
  EXPECT_EQ(devices.CountActive(ctx).value(), 1);

  ASSERT_TRUE(devices.Revoke(ctx, a.id));
  EXPECT_EQ(devices.CountActive(ctx).value(), 0);
}

TEST_F(AccountRepositories, DeviceWritesAndMisses) {
  auto d = devices.Create(ctx, "PC").value();

  setColumn(*f.db, "devices", "last_seen_at", d.id, kOld);
  // Had the row kept its creation time, a touch within the same millisecond would leave an equal
  // value and the comparison below would fail.
  ASSERT_TRUE(devices.TouchLastSeen(ctx, d.id));
  auto seen = devices.GetByID(ctx, d.id).value();
  EXPECT_GT(seen.last_seen_at, kOld);
  EXPECT_TRUE(isStoredTime(seen.last_seen_at));

  // Revoking again moves the time (the write is unconditional).
  ASSERT_TRUE(devices.Revoke(ctx, d.id));
  // Replaces the time of the first revocation, so a second Revoke that kept the existing value
  // would show up as 2020.
  setColumn(*f.db, "devices", "revoked_at", d.id, kOld);
  ASSERT_TRUE(devices.Revoke(ctx, d.id));
  EXPECT_GT(devices.GetByID(ctx, d.id).value().revoked_at, kOld);

  // An update that matches no row succeeds, while a read of the same id reports NotFound.
  EXPECT_TRUE(devices.Revoke(ctx, 9999)) << "an unknown id is no error";
  auto missing = devices.GetByID(ctx, 9999);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  // rfind with position 0 can match only at the start, which makes this a starts-with test. The
  // text after the prefix is left open.
  EXPECT_EQ(missing.error().message.rfind("scan device: ", 0), 0u) << missing.error().message;
}

TEST_F(AccountRepositories, SessionLifecycle) {
  auto d = devices.Create(ctx, "PC").value();
  auto s = sessions.Create(ctx, d.id, "hash-1", "2030-01-01T00:00:00.000Z").value();
  EXPECT_EQ(s.device_id, d.id);
  EXPECT_EQ(s.token_hash, "hash-1");
  EXPECT_EQ(s.expires_at, "2030-01-01T00:00:00.000Z");
  EXPECT_TRUE(isStoredTime(s.created_at));
  EXPECT_TRUE(s.revoked_at.empty());
  EXPECT_FALSE(s.renewed);

  // Three separate writes to one row, read back together below, so none of them may undo another.
  ASSERT_TRUE(sessions.ExtendExpiry(ctx, s.id, "2031-02-03T04:05:06.789Z"));
  setColumn(*f.db, "sessions", "last_seen_at", s.id, kOld);
  ASSERT_TRUE(sessions.TouchLastSeen(ctx, s.id));
  ASSERT_TRUE(sessions.Revoke(ctx, s.id));

  // Found by hash even when revoked.
  auto back = sessions.GetByTokenHash(ctx, "hash-1").value();
  EXPECT_EQ(back.id, s.id);
  EXPECT_EQ(back.expires_at, "2031-02-03T04:05:06.789Z");
  EXPECT_GT(back.last_seen_at, kOld);
  EXPECT_TRUE(isStoredTime(back.revoked_at));

  // With its device in one read; the device's own state comes along.
  ASSERT_TRUE(devices.Revoke(ctx, d.id));
  auto both = sessions.GetWithDeviceByTokenHash(ctx, "hash-1").value();
  EXPECT_EQ(both.session.id, s.id);
  // The device was revoked after back was read. Equal times show that revoking a device leaves the
  // session's own revocation alone.
  EXPECT_EQ(both.session.revoked_at, back.revoked_at);
  ASSERT_TRUE(both.device);
  EXPECT_EQ(both.device->id, d.id);
  EXPECT_EQ(both.device->name, "PC");
  EXPECT_FALSE(both.device->Active());
  EXPECT_TRUE(sessions.GetWithDeviceByTokenHash(ctx, "nope").error().Is(ErrorKind::NotFound));

  // The first session is revoked by now but still holds its hash, so the hash can't be used again.
  auto dup = sessions.Create(ctx, d.id, "hash-1", "2030-01-01T00:00:00.000Z");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrorKind::Conflict));
  EXPECT_EQ(dup.error().message.rfind("insert session: ", 0), 0u) << dup.error().message;

  // Both lookups give the same result type, so one loop checks the miss by hash and the miss by
  // id.
  for (auto r : {sessions.GetByTokenHash(ctx, "nope"), sessions.GetByID(ctx, 12345)}) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
    EXPECT_EQ(r.error().message.rfind("scan session: ", 0), 0u);
  }
}

TEST_F(AccountRepositories, RevokeByDeviceKeepsEarlierRevocations) {
  auto d = devices.Create(ctx, "A").value();
  auto other = devices.Create(ctx, "B").value();
  auto early = sessions.Create(ctx, d.id, "h-early", "2030-01-01T00:00:00.000Z").value();
  auto live = sessions.Create(ctx, d.id, "h-live", "2030-01-01T00:00:00.000Z").value();
  auto foreign = sessions.Create(ctx, other.id, "h-foreign", "2030-01-01T00:00:00.000Z").value();
  // Written directly so that the earlier revocation has a known time that differs from now.
  setColumn(*f.db, "sessions", "revoked_at", early.id, kOld);

  // Three outcomes are expected: early keeps its 2020 time, live gets the current time, and the
  // other device's session stays unrevoked.
  ASSERT_TRUE(sessions.RevokeByDevice(ctx, d.id));
  EXPECT_EQ(sessions.GetByID(ctx, early.id).value().revoked_at, kOld);
  EXPECT_TRUE(isStoredTime(sessions.GetByID(ctx, live.id).value().revoked_at));
  EXPECT_TRUE(sessions.GetByID(ctx, foreign.id).value().revoked_at.empty());
}

TEST_F(AccountRepositories, PairingTokens) {
  auto t = pairing.Create(ctx, "p-hash", "2030-01-01T00:10:00.000Z").value();
  EXPECT_EQ(t.token_hash, "p-hash");
  EXPECT_EQ(t.expires_at, "2030-01-01T00:10:00.000Z");
  EXPECT_TRUE(t.consumed_at.empty());

  auto dup = pairing.Create(ctx, "p-hash", "2030-01-01T00:10:00.000Z");
  ASSERT_FALSE(dup);
  EXPECT_TRUE(dup.error().Is(ErrorKind::Conflict));
  EXPECT_EQ(dup.error().message.rfind("insert pairing token: ", 0), 0u) << dup.error().message;

  EXPECT_TRUE(pairing.Claim(ctx, t.id).value());
  EXPECT_FALSE(pairing.Claim(ctx, t.id).value()) << "a token is claimed once";
  // An unknown id gets the same answer as a token already claimed: false, without an error.
  EXPECT_FALSE(pairing.Claim(ctx, 777).value());
  auto consumed = pairing.GetByTokenHash(ctx, "p-hash").value();
  EXPECT_TRUE(isStoredTime(consumed.consumed_at));

  auto u = pairing.Create(ctx, "u-hash", "2030-01-01T00:10:00.000Z").value();
  // Unlike Claim, this call's result is checked for success alone; the row has to be read to see
  // the effect.
  ASSERT_TRUE(pairing.MarkConsumed(ctx, u.id));
  EXPECT_FALSE(pairing.GetByID(ctx, u.id).value().consumed_at.empty());

  auto missing = pairing.GetByTokenHash(ctx, "nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  EXPECT_EQ(missing.error().message.rfind("scan pairing token: ", 0), 0u);
}

// Sixteen threads claim one token. One must get true and the other fifteen false; a call that
// fails, for instance on a busy database, is counted apart so that it can't pass for a lost claim.
TEST_F(AccountRepositories, ConcurrentClaimsHaveOneWinner) {
  auto t = pairing.Create(ctx, "race", "2030-01-01T00:10:00.000Z").value();
  std::atomic<int> wins{0}, errors{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i)
    threads.emplace_back([&] {
      auto r = pairing.Claim(ctx, t.id);
      if (!r)
        ++errors;
      else if (*r)
        ++wins;
    });
  // The threads use t and both counters by reference, so they must end before the totals are read
  // and before those locals go away.
  for (auto& th : threads) th.join();
  EXPECT_EQ(wins.load(), 1);
  EXPECT_EQ(errors.load(), 0);
}

}  // namespace
}  // namespace korvel::repository
