/*
 * Checks timestamp text in both directions: FormatTime writes UTC with exactly three fraction
 * digits, while ParseTime also takes a missing or longer fraction and a numeric offset. Parsing
 * keeps finer precision than formatting, so only whole-millisecond values survive a round trip
 * exactly.
 */
#include <gtest/gtest.h>

#include "database/time.hpp"

namespace korvel::database {
namespace {

using namespace std::chrono;

util::TimePoint at(sys_days d, milliseconds ms = {}) { return util::TimePoint(d) + ms; }

TEST(FormatTime, StoredForm) {
  struct Case {
    util::TimePoint t;
    const char* want;
  };
  // The 1969 case lies 500 ms before the epoch: seconds must round down, since rounding toward
  // zero would leave a negative fraction.
  const Case cases[] = {
      {at(2026y / 1 / 31, hours(18) + minutes(4) + seconds(5) + milliseconds(123)), "2026-01-31T18:04:05.123Z"},
      {at(1970y / 1 / 1), "1970-01-01T00:00:00.000Z"},
      {at(2024y / 2 / 29, hours(23) + minutes(59) + seconds(59) + milliseconds(999)), "2024-02-29T23:59:59.999Z"},
      {at(1969y / 12 / 31, hours(23) + minutes(59) + seconds(59) + milliseconds(500)), "1969-12-31T23:59:59.500Z"},
      // Sub-millisecond parts are truncated, not rounded.
      {util::TimePoint(sys_days(2025y / 6 / 1)) + microseconds(1999), "2025-06-01T00:00:00.001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatTime(c.t), c.want);
}

TEST(ParseTime, RoundTripAndOtherForms) {
  auto t = at(2026y / 1 / 31, hours(18) + minutes(4) + seconds(5) + milliseconds(123));
  EXPECT_EQ(*ParseTime(FormatTime(t)), t);
  EXPECT_EQ(*ParseTime("2026-01-31T18:04:05Z"), t - milliseconds(123));
  // The offset is subtracted to reach UTC: 20:04:05 at +02:00 is 18:04:05Z.
  EXPECT_EQ(*ParseTime("2026-01-31T20:04:05.123+02:00"), t);
  EXPECT_EQ(*ParseTime("2026-01-31T18:04:05.123456789Z"), t + nanoseconds(456789));
  // What SQLite's own default writes reads back too.
  EXPECT_EQ(FormatTime(*ParseTime("2026-01-31T18:04:05.123Z")), "2026-01-31T18:04:05.123Z");
}

TEST(ParseTime, RejectsMalformed) {
  // Correct digit counts are not enough: 2025-02-29 fails because 2025 is not a leap year, and a
  // time without a zone is refused.
  const char* bad[] = {"",
                       "2026-01-31",
                       "2026-01-31 18:04:05.123Z",
                       "2026-13-01T00:00:00Z",
                       "2025-02-29T00:00:00Z",
                       "2026-01-31T24:00:00Z",
                       "2026-01-31T18:04:05.Z",
                       "2026-01-31T18:04:05.123",
                       "2026-01-31T18:04:05.123Zjunk",
                       "x026-01-31T18:04:05Z"};
  for (const char* s : bad) {
    SCOPED_TRACE(s);
    auto r = ParseTime(s);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ErrorKind::Invalid);
  }
}

}  // namespace
}  // namespace korvel::database
