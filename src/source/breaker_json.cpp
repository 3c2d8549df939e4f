// The breaker's saved form, kept in the settings table between runs.
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <limits>

#include "source/breaker.hpp"
#include "util/text.hpp"

namespace korvel::source {

namespace {

using namespace std::chrono;

// Stands for an unset retry_at. ParseBreakerTime turns it back into nullopt because year 1 lies
// below the clock's range, not by comparing the text.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Days since 1970-01-01 of a proleptic Gregorian date.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  // January and February count as the end of the previous year, which puts the leap day last and
  // keeps it out of the month formula.
  y -= m <= 2;
  // Rounds down for negative years too, so that yoe stays within 0..399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Day of a year that starts on 1 March: 1 March gives 0 and 1 January gives 306.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // An era of 400 years has 146097 days. For 1970-01-01, era is 4 and doe is 135080, so 584388 +
  // 135080 - 719468 gives 0.
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// m must be within 1..12, as it indexes the table.
unsigned daysInMonth(int64_t y, unsigned m) {
  static const unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  return m == 2 && leap ? 29 : kDays[m - 1];
}

// Exactly n decimal digits at pos.
bool digits(std::string_view s, size_t& pos, size_t n, int64_t& out) {
  // pos and out change only on success, and a sign or a space counts as a mismatch.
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

// Member names are matched without regard to ASCII case, so a hand-edited
// value ("failures") still reads.
const boost::json::value* member(const boost::json::object& o, std::string_view name) {
  // An exact name wins over one that differs in case; among the latter, the first in the object is
  // taken.
  if (const auto* v = o.if_contains(name)) return v;
  for (const auto& kv : o)
    if (util::EqualFold(kv.key(), name)) return &kv.value();
  return nullptr;
}

// One saved entry; nullopt when it is not an object of the expected shape.
// Absent or null members keep their zero value.
std::optional<BreakerState> decodeEntry(const boost::json::value& v) {
  const auto* o = v.if_object();
  if (!o) return std::nullopt;
  BreakerState s;
  if (const auto* f = member(*o, "Failures"); f && !f->is_null()) {
    // The parser may hold an integer as signed or unsigned, so both are accepted when they fit an
    // int. A larger number, or one written as 3.0, refuses the entry.
    if (f->is_int64() && f->get_int64() >= std::numeric_limits<int>::min() &&
        f->get_int64() <= std::numeric_limits<int>::max())
      s.failures = static_cast<int>(f->get_int64());
    else if (f->is_uint64() && f->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int>::max()))
      s.failures = static_cast<int>(f->get_uint64());
    else
      return std::nullopt;
  }
  if (const auto* a = member(*o, "Asleep"); a && !a->is_null()) {
    if (!a->is_bool()) return std::nullopt;
    s.asleep = a->get_bool();
  }
  if (const auto* r = member(*o, "RetryAt"); r && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    auto t = ParseBreakerTime(std::string_view(r->get_string()));
    if (!t) return std::nullopt;
    s.retry_at = *t;
  }
  if (const auto* r = member(*o, "Reason"); r && !r->is_null()) {
    if (!r->is_string()) return std::nullopt;
    s.reason = std::string(r->get_string());
  }
  return s;
}

}  // namespace

std::string FormatBreakerTime(const std::optional<util::TimePoint>& t) {
  if (!t) return std::string(kZeroTime);
  auto ns = time_point_cast<nanoseconds>(*t);
  // Rounding down rather than towards zero keeps the fraction non-negative before 1970: half a
  // second before the epoch becomes second -1 plus 500000000 ns.
  auto secs = floor<seconds>(ns);
  auto day = floor<days>(secs);
  year_month_day ymd{day};
  hh_mm_ss hms{secs - day};
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02lld:%02lld:%02lld", static_cast<int>(ymd.year()),
                        static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                        static_cast<long long>(hms.hours().count()), static_cast<long long>(hms.minutes().count()),
                        static_cast<long long>(hms.seconds().count()));
  std::string out(buf, static_cast<size_t>(n));
  // A fraction of 120000000 ns prints as ".120000000" and is cut to ".12". Being above 0, it has a
  // nonzero digit at which the trimming stops.
  if (long long frac = (ns - secs).count(); frac > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<std::optional<util::TimePoint>> ParseBreakerTime(std::string_view s) {
  auto bad = [&] { return MakeError(ErrorKind::Invalid, "parse time {:?}: not an RFC 3339 time", std::string(s)); };
  size_t p = 0;
  int64_t y, mo, d, h, mi, sec;
  if (!digits(s, p, 4, y) || !expect(s, p, '-') || !digits(s, p, 2, mo) || !expect(s, p, '-') || !digits(s, p, 2, d) ||
      !expect(s, p, 'T') || !digits(s, p, 2, h) || !expect(s, p, ':') || !digits(s, p, 2, mi) || !expect(s, p, ':') ||
      !digits(s, p, 2, sec))
    return bad();
  // The month is tested first because daysInMonth relies on it. A leap second written as 60 is
  // refused.
  if (mo < 1 || mo > 12 || d < 1 || d > daysInMonth(y, static_cast<unsigned>(mo)) || h > 23 || mi > 59 || sec > 59)
    return bad();
  int64_t nanos = 0;
  if (p < s.size() && s[p] == '.') {
    ++p;
    size_t n = 0;
    int64_t scale = 100000000;
    while (p < s.size() && s[p] >= '0' && s[p] <= '9') {
      // ".5" gives 500000000 ns. Digits after the ninth are read past but add nothing.
      if (n < 9) nanos += (s[p] - '0') * scale, scale /= 10;
      ++p, ++n;
    }
    if (n == 0) return bad();
  }
  int64_t offset = 0;
  if (p < s.size() && s[p] == 'Z') {
    ++p;
  } else if (p < s.size() && (s[p] == '+' || s[p] == '-')) {
    int sign = s[p] == '-' ? -1 : 1;
    ++p;
    int64_t oh, om;
    if (!digits(s, p, 2, oh) || !expect(s, p, ':') || !digits(s, p, 2, om) || oh > 23 || om > 59) return bad();
    // Subtracted below to reach UTC: 12:00+02:00 is 10:00Z.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return bad();
  }
  // Text left over after the zone makes the whole time invalid.
  if (p != s.size()) return bad();
  int64_t secs =
      daysFromCivil(y, static_cast<unsigned>(mo), static_cast<unsigned>(d)) * 86400 + h * 3600 + mi * 60 + sec - offset;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261).
  const int64_t lo = duration_cast<seconds>(util::TimePoint::min().time_since_epoch()).count() + 1;
  // One second is left free at either end, so adding the fraction to secs cannot overflow the
  // nanosecond count.
  const int64_t hi = duration_cast<seconds>(util::TimePoint::max().time_since_epoch()).count() - 1;
  if (secs < lo) return std::optional<util::TimePoint>{};
  if (secs > hi) return std::optional<util::TimePoint>{util::TimePoint::max()};
  return std::optional<util::TimePoint>{
      util::TimePoint(duration_cast<util::TimePoint::duration>(seconds(secs) + nanoseconds(nanos)))};
}

std::string Breaker::ExportJSON() const {
  try {
    boost::json::object out;
    // Snapshot copies the state under the lock, so formatting and serialising run without holding
    // it.
    for (const auto& [id, s] : Snapshot()) {  // std::map: byte order
      boost::json::object e;
      e["Failures"] = s.failures;
      e["Asleep"] = s.asleep;
      e["RetryAt"] = FormatBreakerTime(s.retry_at);
      e["Reason"] = s.reason;
      out[id] = std::move(e);
    }
    return boost::json::serialize(out);
  } catch (const std::exception&) {
    return "{}";
  }
}

void Breaker::ImportJSON(std::string_view text) {
  if (text.empty()) return;
  boost::system::error_code ec;
  boost::json::value v = boost::json::parse(text, ec);
  if (ec) return;
  const auto* o = v.if_object();
  if (!o) return;
  // Everything is decoded here first, so a bad entry found late leaves state_ untouched, and the
  // lock is held just for the merge.
  std::map<std::string, BreakerState> decoded;
  for (const auto& kv : *o) {
    auto s = decodeEntry(kv.value());
    if (!s) return;  // one bad entry makes the whole text unreadable
    decoded[std::string(kv.key())] = std::move(*s);
  }
  std::lock_guard l(mu_);
  // A saved entry replaces the current one for the same id; ids absent from the text keep their
  // state.
  for (auto& [id, s] : decoded) state_.insert_or_assign(id, std::move(s));
}

}  // namespace korvel::source
