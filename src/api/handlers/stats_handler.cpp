/*
 * Gathers library and reading figures from the repository and shapes them into one JSON object.
 * Each figure is read on its own and has its own fallback, 0 for numbers and null for genres and
 * the last read, so the answer is a 200 even when some reads fail. Dates are worked out in UTC
 * from a single reading of the clock.
 */
#include "api/handlers/stats_handler.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <boost/json.hpp>
#include <charconv>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "httpx/json.hpp"
#include "repository/stats_repository.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

constexpr int kTopGenres = 5;
// Used twice: as the limit given to ReadingDays and as the ceiling of the streak itself.
constexpr int kMaxStreakDays = 366;

// A figure, or 0 when its read fails: one broken figure never hides the others.
int64_t orZero(const Result<int64_t>& r) { return r ? *r : 0; }

std::optional<sys_days> parseDate(std::string_view s) {
  // "YYYY-MM-DD", the start of every stored timestamp.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [&](size_t off, size_t len, auto& out) {
    auto [p, ec] = std::from_chars(s.data() + off, s.data() + off + len, out);
    // The whole field must be digits that were consumed, so "2024-1x-05" is refused rather than
    // read as month 1.
    return ec == std::errc() && p == s.data() + off + len;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  // Catches dates that have the right form but don't exist, such as 2024-02-30.
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// Consecutive reading days ending today or yesterday (UTC).
int64_t readingStreak(const Result<std::vector<std::string>>& readingDays, util::TimePoint now) {
  if (!readingDays) return 0;
  std::vector<sys_days> dates;
  for (const auto& day : *readingDays) {
    auto d = parseDate(day);
    if (!d) break;  // only the dates before the unreadable one count
    dates.push_back(*d);
  }
  if (dates.empty()) return 0;
  sys_days today = std::chrono::floor<days>(now);
  // The days must come newest first and without repeats, since each is compared with the one
  // before. Yesterday is accepted so that a streak isn't lost before today's reading. With today
  // the 10th, the days 9, 8, 6 give 2: the gap at 7 ends the count.
  if (dates[0] != today && dates[0] != today - days(1)) return 0;
  int64_t streak = 1;
  for (size_t i = 1; i < dates.size() && streak < kMaxStreakDays; ++i) {
    if (dates[i] != dates[i - 1] - days(1)) break;
    ++streak;
  }
  return streak;
}

// Genre texts of one series' JSON list; nullopt when it is not a list of texts.
std::optional<std::vector<std::string>> decodeGenres(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return std::nullopt;
  if (v.is_null()) return std::vector<std::string>{};
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& g : v.get_array()) {
    if (g.is_null()) {
      // A null item becomes an empty text, which topGenres then drops, so it doesn't spoil the
      // rest of the list.
      out.emplace_back();
      continue;
    }
    if (!g.is_string()) return std::nullopt;
    out.emplace_back(g.get_string());
  }
  return out;
}

// Null means the read failed; an empty array means no genre was found. A series whose list can't
// be decoded is passed over alone. Names are trimmed but their case is kept, so "Action" and
// "action" count apart.
json::value topGenres(const Result<std::vector<std::string>>& lists) {
  if (!lists) return nullptr;
  std::map<std::string, int64_t> counts;
  for (const auto& text : *lists) {
    auto genres = decodeGenres(text);
    if (!genres) continue;
    for (const auto& g : *genres) {
      std::string name = textnorm::TrimSpace(g);
      if (!name.empty()) counts[name]++;
    }
  }
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  // std::map already orders names by bytes; a stable sort by count keeps that among equals.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // Cut after sorting, so ties at the edge go to the name that comes first in byte order.
  if (sorted.size() > kTopGenres) sorted.resize(kTopGenres);
  json::array out;
  for (auto& [genre, n] : sorted) out.push_back(json::object{{"genre", genre}, {"count", n}});
  return out;
}

// Null covers both a failed read and no reading yet. A chapter without a title is named by its
// key.
json::value lastRead(const Result<std::optional<repository::LastReadEntry>>& entry) {
  if (!entry || !*entry) return nullptr;
  const auto& e = **entry;
  json::object o;
  o["manga_id"] = e.manga_id;
  o["chapter_id"] = e.chapter_id;
  o["title"] = e.manga_title;
  o["chapter_name"] = e.chapter_title.empty() ? e.chapter_key : e.chapter_title;
  o["page_index"] = e.page_index;
  return o;
}

}  // namespace

http::Response StatsHandler::Get(http::Request& r) {
  const auto& ctx = r.ctx;
  // Read once and shared, so the month and the streak agree even if the request runs across
  // midnight.
  const util::TimePoint now = clock_->Now();
  const year_month_day today{std::chrono::floor<days>(now)};
  // The first instant of the current UTC month: any moment in March 2024 gives
  // 2024-03-01T00:00:00.000Z.
  const std::string monthStart =
      fmt::format("{:04d}-{:02d}-01T00:00:00.000Z", int(today.year()), unsigned(today.month()));

  json::object o;
  o["manga_count"] = orZero(stats_->CountMangas(ctx));
  o["favorite_count"] = orZero(stats_->CountFavorites(ctx));
  o["chapter_count"] = orZero(stats_->CountChapters(ctx));
  o["chapters_read"] = orZero(stats_->CountChaptersRead(ctx));
  o["pages_read"] = orZero(stats_->PagesRead(ctx));
  o["in_progress_count"] = orZero(stats_->CountSeriesInProgress(ctx));
  o["chapters_read_this_month"] = orZero(stats_->CountChaptersReadSince(ctx, monthStart));
  o["reading_streak_days"] = readingStreak(stats_->ReadingDays(ctx, kMaxStreakDays), now);
  o["top_genres"] = topGenres(stats_->GenreLists(ctx));
  o["last_read"] = lastRead(stats_->LastRead(ctx));
  return httpx::WriteJSON(200, o);
}

}  // namespace korvel::handlers
