// The circuit breaker's life cycle, change notifications and saved form.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "database/time.hpp"
#include "source/breaker.hpp"

namespace korvel::source {
namespace {

using namespace std::chrono_literals;

// ASSERT macros cannot be used in a function that returns a value, so a bad text is reported by
// EXPECT and the epoch is returned in its place.
util::TimePoint at(std::string_view text) {
  auto t = database::ParseTime(text);
  EXPECT_TRUE(t) << text;
  return t ? *t : util::TimePoint{};
}

// The order of the members matters: the clock starts at `start`, and the breaker takes the clock
// when it is built.
struct BreakerFixture : ::testing::Test {
  util::TimePoint start = at("2026-01-31T18:04:05.123Z");
  std::shared_ptr<util::FakeClock> clock = std::make_shared<util::FakeClock>(start);
  Breaker b{clock};
};

// absent → counting → asleep → trial → asleep again with 4 failures, and
// absent again after a wake or a success.
TEST_F(BreakerFixture, LifeCycle) {
  enum Action { Fail, Succeed, Wake, Skip, Advance };
  struct Step {
    const char* what;
    Action action;
    std::chrono::minutes advance{0};
    bool skip = false;  // for Skip: what ShouldSkip answers
    // State afterwards; failures < 0 means no entry.
    int failures = -1;
    bool asleep = false;
    // The offset counts from the fixture's start, not from the step at hand, so a row keeps its
    // value while the clock advances.
    std::optional<std::chrono::minutes> retry;  // after start
  };
  // The rows run in order on one breaker, so each depends on those before it. The third failure at
  // minute 0 sets the retry time to minute 30. At 29 the provider is still skipped; at exactly 30
  // ShouldSkip answers false and clears the sleeping flag but keeps the count of 3. The next
  // failure, at minute 30, makes 4 and sleeps until 30 + 30 = 60.
  const Step steps[] = {
      {"never failed", Skip, 0min, false, -1},
      {"first failure", Fail, 0min, false, 1, false},
      {"counting is not sleeping", Skip, 0min, false, 1, false},
      {"second failure", Fail, 0min, false, 2, false},
      {"third failure sleeps 30 min", Fail, 0min, false, 3, true, 30min},
      {"asleep", Skip, 0min, true, 3, true, 30min},
      {"29 min later", Advance, 29min, false, 3, true, 30min},
      {"still asleep", Skip, 0min, true, 3, true, 30min},
      {"retry time comes", Advance, 1min, false, 3, true, 30min},
      {"trial: asked again, count kept", Skip, 0min, false, 3, false, 30min},
      {"still on trial", Skip, 0min, false, 3, false, 30min},
      {"failed trial sleeps at once", Fail, 0min, false, 4, true, 60min},
      {"asleep again", Skip, 0min, true, 4, true, 60min},
      {"woken", Wake, 0min, false, -1},
      {"woken: asked", Skip, 0min, false, -1},
      {"fails again from zero", Fail, 0min, false, 1, false},
      {"a success forgets it", Succeed, 0min, false, -1},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.what);
    switch (s.action) {
      case Fail:
        b.RecordFailure("src", "la source n'a pas répondu");
        break;
      case Succeed:
        b.RecordSuccess("src");
        break;
      case Wake:
        b.Wake("src");
        break;
      case Skip:
        EXPECT_EQ(b.ShouldSkip("src"), s.skip);
        break;
      case Advance:
        clock->Advance(s.advance);
        break;
    }
    // The state is read after every action, skips and advances included. This shows that the
    // passing of time alone changes nothing: at minute 30 the entry is still asleep until
    // ShouldSkip is called.
    auto st = b.State("src");
    if (s.failures < 0) {
      EXPECT_FALSE(st);
      continue;
    }
    ASSERT_TRUE(st);
    EXPECT_EQ(st->failures, s.failures);
    EXPECT_EQ(st->asleep, s.asleep);
    EXPECT_EQ(st->reason, "la source n'a pas répondu");
    if (s.retry)
      EXPECT_EQ(st->retry_at, start + *s.retry);
    else
      EXPECT_FALSE(st->retry_at);
  }
  // Failures count per provider, so one that was never recorded is not skipped.
  EXPECT_FALSE(b.ShouldSkip("other"));
  EXPECT_TRUE(b.Snapshot().empty());
}

TEST_F(BreakerFixture, ReasonIsTheLastOneGiven) {
  b.RecordFailure("src", "first");
  b.RecordFailure("src", "second");
  EXPECT_EQ(b.State("src")->reason, "second");
  // A second failure updates the same entry instead of adding one.
  EXPECT_EQ(b.Snapshot().size(), 1u);
}

// OnChange follows every recorded success or failure (a success of an
// unknown provider too), never a skip or an import, and runs outside the lock:
// the callback reads the breaker itself.
TEST_F(BreakerFixture, OnChangeAfterEveryRecordOutsideTheLock) {
  std::vector<std::string> seen;
  // The callback exports the breaker's state, which needs the breaker's lock. Were it called with
  // an ordinary mutex held, this test would hang rather than fail.
  b.SetOnChange([&] { seen.push_back(b.ExportJSON()); });
  b.RecordFailure("a", "r");
  b.RecordFailure("a", "r");
  b.RecordFailure("a", "r");
  EXPECT_TRUE(b.ShouldSkip("a"));
  // Three failures gave three calls; the skip in between added none.
  EXPECT_EQ(seen.size(), 3u);
  // The success of an unknown provider is the fourth call and the wake the fifth. After the wake
  // no entry is left, hence the empty object.
  b.RecordSuccess("never-seen");
  b.Wake("a");
  EXPECT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen.back(), "{}");
  // The import adds an entry that is awake, so the question below is answered with false, and
  // neither step may raise the count above 5.
  b.ImportJSON(R"({"x":{"Failures":1,"Asleep":false,"RetryAt":"0001-01-01T00:00:00Z","Reason":"r"}})");
  clock->Advance(31min);
  EXPECT_FALSE(b.ShouldSkip("x"));
  EXPECT_EQ(seen.size(), 5u);
  ASSERT_TRUE(b.State("x"));
}

TEST_F(BreakerFixture, ExportTextAndRoundTrip) {
  EXPECT_EQ(b.ExportJSON(), "{}");
  // A time with nine fraction digits shows that no precision is lost on the way:
  // 18:04:05.123456789 plus 30 minutes must be written as 18:34:05.123456789.
  clock->Set(at("2026-01-31T18:04:05Z") + 123456789ns);
  for (int i = 0; i < 3; ++i) b.RecordFailure("b", "la source n'a pas répondu");
  b.RecordFailure("a", "la source répond mais ne renvoie aucun titre");
  b.RecordFailure("Z", "r");
  b.RecordFailure("é", "r");
  // Entries come out in byte order of their keys: "Z" before the lower-case letters, and "é" last
  // because its UTF-8 bytes lie above ASCII. An entry without a retry time writes the instant of
  // year 1, and accented letters stay unescaped.
  const std::string want =
      R"({"Z":{"Failures":1,"Asleep":false,"RetryAt":"0001-01-01T00:00:00Z","Reason":"r"},)"
      R"("a":{"Failures":1,"Asleep":false,"RetryAt":"0001-01-01T00:00:00Z","Reason":"la source répond mais ne renvoie aucun titre"},)"
      R"("b":{"Failures":3,"Asleep":true,"RetryAt":"2026-01-31T18:34:05.123456789Z","Reason":"la source n'a pas répondu"},)"
      R"("é":{"Failures":1,"Asleep":false,"RetryAt":"0001-01-01T00:00:00Z","Reason":"r"}})";
  EXPECT_EQ(b.ExportJSON(), want);

  // The copy shares the clock, so the restored retry time is still ahead and the provider is still
  // skipped.
  Breaker copy(clock);
  copy.ImportJSON(b.ExportJSON());
  EXPECT_EQ(copy.ExportJSON(), want);
  auto s = copy.State("b");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->failures, 3);
  EXPECT_TRUE(s->asleep);
  EXPECT_EQ(s->retry_at, at("2026-01-31T18:34:05Z") + 123456789ns);
  EXPECT_TRUE(copy.ShouldSkip("b"));

  b.RecordSuccess("b");
  EXPECT_EQ(b.ExportJSON().find("\"b\""), std::string::npos);
}

// Trailing zeros of the fraction are dropped, and the dot with them when nothing is left. No time
// at all is written as year 1, which keeps it apart from the clock's own epoch in 1970. Times
// before 1970 have a negative count: 0.75 s before the epoch must be split into second 23:59:59
// and fraction .25, which means rounding down and not towards zero.
TEST(BreakerTime, Format) {
  struct Case {
    std::optional<util::TimePoint> t;
    std::string_view want;
  };
  const auto base = at("2026-03-01T00:00:00Z");
  const Case cases[] = {
      {std::nullopt, "0001-01-01T00:00:00Z"},         {base, "2026-03-01T00:00:00Z"},
      {base + 500ms, "2026-03-01T00:00:00.5Z"},       {base + 120ms, "2026-03-01T00:00:00.12Z"},
      {base + 1ns, "2026-03-01T00:00:00.000000001Z"}, {base - 1ns, "2026-02-28T23:59:59.999999999Z"},
      {util::TimePoint{}, "1970-01-01T00:00:00Z"},    {at("1969-12-31T23:59:59.25Z"), "1969-12-31T23:59:59.25Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(FormatBreakerTime(c.t), c.want);
  }
}

// An accepted text may still give no time: early years come back as nullopt, while a rejected text
// gives an error. A year beyond the clock's range is held at the maximum instead of overflowing.
TEST(BreakerTime, Parse) {
  struct Case {
    std::string_view text;
    bool ok;
    std::optional<util::TimePoint> want;
  };
  const auto base = at("2026-03-01T00:00:00Z");
  // Offsets are taken off to reach UTC: 02:00 at +02:00 is midnight, and 22:30 at -01:30 is
  // midnight of the next day. A tenth fraction digit is accepted without changing the nanoseconds.
  // A missing zone, a day that does not exist, a dot without digits and trailing text are refused.
  const Case cases[] = {
      {"0001-01-01T00:00:00Z", true, std::nullopt},
      {"1500-06-01T00:00:00Z", true, std::nullopt},  // before the clock's range: as the zero instant
      {"9999-12-31T23:59:59Z", true, util::TimePoint::max()},
      {"2026-03-01T00:00:00Z", true, base},
      {"2026-03-01T00:00:00.000000001Z", true, base + 1ns},
      {"2026-03-01T00:00:00.1234567891Z", true, base + 123456789ns},
      {"2026-03-01T02:00:00+02:00", true, base},
      {"2026-02-28T22:30:00-01:30", true, base},
      {"2026-03-01 00:00:00Z", false, {}},
      {"2026-03-01T00:00:00", false, {}},
      {"2026-02-30T00:00:00Z", false, {}},
      {"2026-03-01T00:00:00.Z", false, {}},
      {"2026-03-01T00:00:00Zjunk", false, {}},
      {"yesterday", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = ParseBreakerTime(c.text);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, c.want);
    }
  }
}

// Import merges entry by entry; member names match without regard to case,
// absent members keep their zero value and unknown ones are ignored.
TEST_F(BreakerFixture, ImportMerges) {
  // One entry is missing from the imported text and must survive; the other is in it and must be
  // replaced.
  b.RecordFailure("kept", "k");
  b.RecordFailure("replaced", "old");
  b.ImportJSON(
      R"({"replaced":{"Failures":2,"Reason":"new","Extra":true},"added":{"failures":5,"asleep":true,"retryat":"2026-01-31T19:00:00Z"}})");
  auto kept = b.State("kept");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->reason, "k");
  auto replaced = b.State("replaced");
  ASSERT_TRUE(replaced);
  // The imported count takes the place of the old one: 2, not 1 + 2.
  EXPECT_EQ(replaced->failures, 2);
  EXPECT_FALSE(replaced->asleep);
  EXPECT_FALSE(replaced->retry_at);
  EXPECT_EQ(replaced->reason, "new");
  auto added = b.State("added");
  ASSERT_TRUE(added);
  EXPECT_EQ(added->failures, 5);
  EXPECT_TRUE(added->asleep);
  EXPECT_EQ(added->retry_at, at("2026-01-31T19:00:00Z"));
  EXPECT_EQ(added->reason, "");
  // The retry time of 19:00 is still ahead of the clock, which stands at 18:04:05, so the imported
  // sleep takes effect.
  EXPECT_TRUE(b.ShouldSkip("added"));
}

// Text that is not an object of such entries changes nothing, raises nothing
// and notifies nobody.
TEST_F(BreakerFixture, JunkImportIgnored) {
  // The breaker starts with one counting and one sleeping entry. Many of the texts below name "a",
  // so a half-applied import would show in the export.
  b.RecordFailure("a", "r");
  b.RecordFailure("b", "r");
  b.RecordFailure("b", "r");
  b.RecordFailure("b", "r");
  const std::string before = b.ExportJSON();
  int changes = 0;
  // The callback is set after the failures above, so the counter sees the imports alone.
  b.SetOnChange([&] { ++changes; });
  // The large count does not fit a 32-bit integer. In the last text "c" is valid and "d" is not,
  // and "c" must not be added either: an import is applied whole or not at all.
  const char* junk[] = {
      "",
      "not json",
      "{",
      "[]",
      "null",
      "42",
      R"("text")",
      R"({"a":1})",
      R"({"a":"junk"})",
      R"({"a":[]})",
      R"({"a":{"Failures":"3"}})",
      R"({"a":{"Failures":1.5}})",
      R"({"a":{"Failures":99999999999}})",
      R"({"a":{"Asleep":"true"}})",
      R"({"a":{"RetryAt":"yesterday"}})",
      R"({"a":{"RetryAt":12}})",
      R"({"a":{"Reason":false}})",
      R"({"c":{"Failures":9,"Asleep":true,"RetryAt":"2030-01-01T00:00:00Z","Reason":"ok"},"d":"junk"})",
  };
  for (const char* text : junk) {
    SCOPED_TRACE(text);
    b.ImportJSON(text);
    EXPECT_EQ(b.ExportJSON(), before);
  }
  EXPECT_EQ(changes, 0);
}

TEST(BreakerDefaults, SystemClockAndConcurrentRecords) {
  // Without a clock argument the breaker reads the system clock, so the retry time can only be
  // bounded from below, by a time taken before the first failure.
  Breaker b;
  // The counter is atomic because callbacks run on the recording threads outside the breaker's
  // lock and may overlap.
  std::atomic<int> changes{0};
  b.SetOnChange([&] { changes++; });
  auto before = std::chrono::system_clock::now();
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&] {
      for (int i = 0; i < 50; ++i) b.RecordFailure("x", "r");
    });
  for (auto& t : ts) t.join();
  // Four threads record 50 failures each, so both the calls and the count must reach 200; a
  // smaller number would mean a lost update.
  EXPECT_EQ(changes.load(), 200);
  auto s = b.State("x");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->failures, 200);
  ASSERT_TRUE(s->retry_at);
  EXPECT_GE(*s->retry_at, before + Breaker::kSleepFor);
  EXPECT_TRUE(b.ShouldSkip("x"));
}

}  // namespace
}  // namespace korvel::source
