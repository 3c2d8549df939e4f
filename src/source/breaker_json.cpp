// The breaker's saved form, kept in the settings table between runs.
#include <boost/json.hpp>

#include <chrono>
#include <cstdio>
#include <limits>

#include "database/time.hpp"
#include "source/breaker.hpp"
#include "util/text.hpp"

namespace korvel::source {

namespace {

using namespace std::chrono;

constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// Member names are matched without regard to ASCII case, so a hand-edited
// value ("failures") still reads.
const boost::json::value* member(const boost::json::object& o, std::string_view name) {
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
  if (long long frac = (ns - secs).count(); frac > 0) {
    std::snprintf(buf, sizeof buf, ".%09lld", frac);
    std::string f(buf);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

Result<std::optional<util::TimePoint>> ParseBreakerTime(std::string_view s) {
  auto parts = database::ParseTimeParts(s);
  if (!parts) return MakeError(ErrorKind::Invalid, "parse time {:?}: not an RFC 3339 time", std::string(s));
  const int64_t secs = parts->secs, nanos = parts->nanos;
  // The clock counts nanoseconds in 64 bits (years 1678 to 2261).
  const int64_t lo = duration_cast<seconds>(util::TimePoint::min().time_since_epoch()).count() + 1;
  const int64_t hi = duration_cast<seconds>(util::TimePoint::max().time_since_epoch()).count() - 1;
  if (secs < lo) return std::optional<util::TimePoint>{};
  if (secs > hi) return std::optional<util::TimePoint>{util::TimePoint::max()};
  return std::optional<util::TimePoint>{
      util::TimePoint(duration_cast<util::TimePoint::duration>(seconds(secs) + nanoseconds(nanos)))};
}

std::string Breaker::ExportJSON() const {
  try {
    boost::json::object out;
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
  std::map<std::string, BreakerState> decoded;
  for (const auto& kv : *o) {
    auto s = decodeEntry(kv.value());
    if (!s) return;  // one bad entry makes the whole text unreadable
    decoded[std::string(kv.key())] = std::move(*s);
  }
  std::lock_guard l(mu_);
  for (auto& [id, s] : decoded) state_.insert_or_assign(id, std::move(s));
}

}  // namespace korvel::source
