/*
 * Turns time points into the stored UTC text and reads ISO-8601 text back. Parsing moves one
 * cursor through the string: each helper checks its own piece and advances only on success, and
 * text left over at the end is an error. ParseTimeParts does the work in 64-bit integers, and
 * ParseTime converts its result to the clock's duration.
 */
#include "database/time.hpp"

#include <chrono>
#include <cstdio>

namespace korvel::database {

namespace {

using namespace std::chrono;

// Days since 1970-01-01 of a proleptic Gregorian date (Howard Hinnant's algorithm).
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as months 10 and 11 of the year before, so a leap day is the last
  // day of its year. For 2000-03-01, era is 5 and doe is 0, which gives 5 * 146097 - 719468 =
  // 11017.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 has y = -1, era -1 and yoe 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool isLeap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // m must be 1 to 12, since it indexes the table.
  return m == 2 && isLeap(y) ? 29 : kDays[m - 1];
}

// Reads exactly n decimal digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  if (pos + n > s.size()) return false;
  int64_t v = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = s[pos + i];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  pos += n;
  out = v;
  return true;
}

bool expect(std::string_view s, size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

}  // namespace

std::string FormatTime(util::TimePoint t) {
  // floor, not a truncating cast: one millisecond before 1970 belongs to the previous day at
  // 23:59:59.999, so the time of day is never negative.
  auto ms = floor<milliseconds>(t);
  auto day = floor<days>(ms);
  year_month_day ymd{day};
  hh_mm_ss hms{ms - day};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld.%03lldZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                static_cast<long long>(hms.seconds().count()), static_cast<long long>(hms.subseconds().count()));
  return buf;
}

Result<TimeParts> ParseTimeParts(std::string_view s) {
  auto bad = [&] {
    return MakeError(ErrorKind::Invalid, "parse time {:?}: not an ISO-8601 timestamp", std::string(s));
  };
  size_t p = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') || !digits(s, p, 2, d) ||
      !expect(s, p, 'T') || !digits(s, p, 2, h) || !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') ||
      !digits(s, p, 2, sec))
    return bad();
  // The month is tested first because daysInMonth indexes with it. A leap second (60) is refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || sec > 59)
    return bad();
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t n = 0;
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // Digits after the ninth are consumed but dropped. ".123" adds 100000000, 20000000 and
      // 3000000.
      if (n < 9) nanos += (s[p] - '0') * scale, scale /= 10;
      ++p, ++n;
    }
    if (n == 0) return bad();
  }
  int64_t offsetSecs = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int64_t oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) return bad();
    offsetSecs = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  if (p != s.size()) return bad();
  // Local time minus its offset is UTC: 00:30 at +01:00 falls at 23:30 on the day before.
  int64_t secs = daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 +
                 sec - offsetSecs;
  // nanos counts forward from secs even before 1970: half a second before the epoch is secs -1,
  // nanos 500000000.
  return TimeParts{secs, nanos};
}

Result<util::TimePoint> ParseTime(std::string_view s) {
  auto t = TRY(ParseTimeParts(s));
  return util::TimePoint(duration_cast<util::TimePoint::duration>(seconds(t.secs) + nanoseconds(t.nanos)));
}

}  // namespace korvel::database
