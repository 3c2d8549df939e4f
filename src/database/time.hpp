#pragma once
// The one text form of every stored timestamp: 2026-01-31T18:04:05.123Z
// (UTC, exactly three digits of milliseconds), the same as the schema's
// strftime('%Y-%m-%dT%H:%M:%fZ','now') default.
#include <string>
#include <string_view>

#include "util/clock.hpp"
#include "util/result.hpp"

namespace korvel::database {

std::string FormatTime(util::TimePoint t);

// Reads the stored form back. Also accepts any number of fraction digits
// (or none) and a numeric offset instead of "Z", as written by other tools.
// ErrorKind::Invalid on anything else.
Result<util::TimePoint> ParseTime(std::string_view text);

// The same reading as whole seconds since 1970 (UTC) and nanoseconds, for
// callers that must handle instants the clock cannot hold (years before 1678
// or after 2261).
struct TimeParts {
  int64_t secs = 0;
  int64_t nanos = 0;
};
Result<TimeParts> ParseTimeParts(std::string_view text);

}  // namespace korvel::database
