// Visits noted by the session check and written later, against a real database.
#include <gtest/gtest.h>

#include <thread>

#include "auth/visit_recorder.hpp"
#include "database/time.hpp"
#include "support/fresh_db.hpp"
#include "util/log.hpp"

namespace korvel::auth {
namespace {

using namespace std::chrono_literals;
// Checks that visits and renewals are gathered in memory and reach the session and device rows
// only through a flush. The fixture creates two devices with one session each; tests note visits
// with Seen or Renew, write them with Flush or the Run loop, then read the rows back through the
// repositories. Pending counts the distinct updates still waiting.
const util::Context ctx;

util::TimePoint at(const char* text) { return database::ParseTime(text).value(); }

// Members are built in declaration order and lean on each other: the repositories need f.db, the
// recorder needs sessions, and the sessions need the device ids.
class VisitRecorderTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  repository::DeviceRepository devices{f.db};
  repository::SessionRepository sessions{f.db};
  VisitRecorder visits{sessions};
  repository::Device phone = devices.Create(ctx, "phone").value();
  repository::Device tablet = devices.Create(ctx, "tablet").value();
  repository::Session a = sessions.Create(ctx, phone.id, "hash-a", "2030-01-01T00:00:00.000Z").value();
  repository::Session b = sessions.Create(ctx, tablet.id, "hash-b", "2030-01-01T00:00:00.000Z").value();

  std::string sessionSeen(int64_t id) { return sessions.GetByID(ctx, id).value().last_seen_at; }
  std::string deviceSeen(int64_t id) { return devices.GetByID(ctx, id).value().last_seen_at; }
};

TEST_F(VisitRecorderTest, StampsAreCoalescedAndWrittenOnFlush) {
  const std::string before = sessionSeen(a.id);
  visits.Seen(a.id, phone.id, at("2031-05-01T10:00:00.000Z"));
  visits.Seen(a.id, phone.id, at("2031-05-01T10:00:00.700Z"));
  // The recorder must keep the maximum, not the last call: .300 arrives after .700 and is ignored.
  visits.Seen(a.id, phone.id, at("2031-05-01T10:00:00.300Z"));  // late arrival: the latest stays
  visits.Seen(b.id, tablet.id, at("2031-05-01T09:00:00.000Z"));
  visits.Renew(b.id, "2032-01-01T00:00:00.000Z");
  // The second renewal replaces the first and adds nothing to Pending.
  visits.Renew(b.id, "2032-01-01T00:00:01.000Z");
  EXPECT_EQ(visits.Pending(), 5u) << "two sessions, two devices, one renewal";
  EXPECT_EQ(sessionSeen(a.id), before) << "nothing is written before the flush";

  ASSERT_TRUE(visits.Flush(ctx));
  EXPECT_EQ(visits.Pending(), 0u);
  EXPECT_EQ(sessionSeen(a.id), "2031-05-01T10:00:00.700Z");
  EXPECT_EQ(deviceSeen(phone.id), "2031-05-01T10:00:00.700Z");
  EXPECT_EQ(sessionSeen(b.id), "2031-05-01T09:00:00.000Z");
  EXPECT_EQ(deviceSeen(tablet.id), "2031-05-01T09:00:00.000Z");
  EXPECT_EQ(sessions.GetByID(ctx, b.id).value().expires_at, "2032-01-01T00:00:01.000Z");
  // Session a was only seen, never renewed, so its expiry stays as created.
  EXPECT_EQ(sessions.GetByID(ctx, a.id).value().expires_at, "2030-01-01T00:00:00.000Z");
  EXPECT_TRUE(visits.Flush(ctx)) << "an empty flush is fine";
}

TEST_F(VisitRecorderTest, VisitsOfRowsGoneMeanwhileAreSkipped) {
  // Neither id exists. The flush must still succeed and write the valid visit beside it, so a
  // missing row cannot abort the batch.
  visits.Seen(9999, 8888, at("2031-05-01T10:00:00.000Z"));
  visits.Seen(a.id, phone.id, at("2031-05-01T10:00:00.000Z"));
  ASSERT_TRUE(visits.Flush(ctx));
  EXPECT_EQ(sessionSeen(a.id), "2031-05-01T10:00:00.000Z");
}

TEST_F(VisitRecorderTest, FailedFlushKeepsEverythingForTheNextTry) {
  visits.Seen(a.id, phone.id, at("2031-05-01T10:00:00.000Z"));
  visits.Renew(a.id, "2032-01-01T00:00:00.000Z");
  f.db->Close();
  EXPECT_FALSE(visits.Flush(ctx));
  // The three are the session stamp, the device stamp and the renewal. Only the count is checked,
  // as the closed database can no longer be read.
  EXPECT_EQ(visits.Pending(), 3u);
}

TEST_F(VisitRecorderTest, RunFlushesWhileRunningAndOnceMoreOnShutdown) {
  auto log = util::Logger::Discard();
  {
    util::Context run = ctx.WithCancel();
    // The thread holds run by reference, so it must be joined before the block ends.
    std::thread t([&] { visits.Run(run, *log, 20ms); });
    visits.Seen(a.id, phone.id, at("2031-05-01T10:00:00.000Z"));
    // Generous bound: only catches a task that never writes.
    for (int i = 0; i < 500 && sessionSeen(a.id) != "2031-05-01T10:00:00.000Z"; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(sessionSeen(a.id), "2031-05-01T10:00:00.000Z");
    run.Cancel();
    t.join();
  }
  {
    // An interval far longer than the test: only the shutdown flush can write.
    util::Context run = ctx.WithCancel();
    std::thread t([&] { visits.Run(run, *log, std::chrono::hours(1)); });
    visits.Seen(b.id, tablet.id, at("2031-06-01T10:00:00.000Z"));
    // The cancel may arrive before Run has even started waiting. The visit was noted earlier, so
    // the final flush must write it in either order.
    run.Cancel();
    t.join();
    EXPECT_EQ(sessionSeen(b.id), "2031-06-01T10:00:00.000Z");
    EXPECT_EQ(deviceSeen(tablet.id), "2031-06-01T10:00:00.000Z");
    EXPECT_EQ(visits.Pending(), 0u);
  }
}

}  // namespace
}  // namespace korvel::auth
