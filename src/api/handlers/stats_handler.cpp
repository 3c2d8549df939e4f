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

#include "database/sqlite.hpp"
#include "httpx/json.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using std::chrono::days;
using std::chrono::sys_days;
using std::chrono::year_month_day;

namespace {

constexpr int kTopGenres = 5;
constexpr int kMaxStreakDays = 366;

// A count, or 0 when its query fails: one broken figure never hides the others.
int64_t count(database::Db& db, const char* sql, const std::string& arg = {}) {
  auto c = db.Acquire();
  auto st = c.Prepare(sql);
  if (!st) return 0;
  if (!arg.empty()) st->Bind(1, arg);
  auto row = st->Step();
  if (!row || !*row) return 0;
  return st->Int(0);
}

std::optional<sys_days> parseDate(std::string_view s) {
  // "YYYY-MM-DD", the start of every stored timestamp.
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  auto num = [&](size_t off, size_t len, auto& out) {
    auto [p, ec] = std::from_chars(s.data() + off, s.data() + off + len, out);
    return ec == std::errc() && p == s.data() + off + len;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  year_month_day ymd{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return sys_days{ymd};
}

// Consecutive reading days ending today or yesterday (UTC).
int64_t readingStreak(database::Db& db, util::TimePoint now) {
  std::vector<sys_days> dates;
  {
    auto c = db.Acquire();
    auto st =
        c.Prepare("SELECT DISTINCT substr(updated_at, 1, 10) AS day FROM reading_progress ORDER BY day DESC LIMIT 366");
    if (!st) return 0;
    for (;;) {
      auto row = st->Step();
      if (!row) return 0;
      if (!*row) break;
      auto d = parseDate(st->TextView(0));
      if (!d) break;  // only the dates before the unreadable one count
      dates.push_back(*d);
    }
  }
  if (dates.empty()) return 0;
  sys_days today = std::chrono::floor<days>(now);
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
      out.emplace_back();
      continue;
    }
    if (!g.is_string()) return std::nullopt;
    out.emplace_back(g.get_string());
  }
  return out;
}

std::optional<json::array> topGenres(database::Db& db) {
  std::map<std::string, int64_t> counts;
  {
    auto c = db.Acquire();
    auto st = c.Prepare("SELECT genres FROM mangas WHERE genres != ''");
    if (!st) return std::nullopt;
    for (;;) {
      auto row = st->Step();
      if (!row) return std::nullopt;
      if (!*row) break;
      auto genres = decodeGenres(st->TextView(0));
      if (!genres) continue;
      for (const auto& g : *genres) {
        std::string name = textnorm::TrimSpace(g);
        if (!name.empty()) counts[name]++;
      }
    }
  }
  std::vector<std::pair<std::string, int64_t>> sorted(counts.begin(), counts.end());
  // std::map already orders names by bytes; a stable sort by count keeps that among equals.
  std::stable_sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  if (sorted.size() > kTopGenres) sorted.resize(kTopGenres);
  json::array out;
  for (auto& [genre, n] : sorted) out.push_back(json::object{{"genre", genre}, {"count", n}});
  return out;
}

json::value lastRead(database::Db& db) {
  auto c = db.Acquire();
  auto st = c.Prepare(
      "SELECT rp.manga_id, rp.chapter_id, m.title, c.title, c.chapter_key, rp.page_index FROM reading_progress rp "
      "JOIN mangas m ON m.id = rp.manga_id JOIN chapters c ON c.id = rp.chapter_id "
      "ORDER BY rp.updated_at DESC, rp.id DESC LIMIT 1");
  if (!st) return nullptr;
  auto row = st->Step();
  if (!row || !*row) return nullptr;
  json::object o;
  o["manga_id"] = st->Int(0);
  o["chapter_id"] = st->Int(1);
  o["title"] = st->Text(2);
  std::string name = st->Text(3);
  o["chapter_name"] = name.empty() ? st->Text(4) : name;
  o["page_index"] = st->Int(5);
  return o;
}

}  // namespace

http::Response StatsHandler::Get(http::Request&) {
  database::Db& db = *db_;
  const util::TimePoint now = clock_->Now();
  const year_month_day today{std::chrono::floor<days>(now)};
  const std::string monthStart =
      fmt::format("{:04d}-{:02d}-01T00:00:00.000Z", int(today.year()), unsigned(today.month()));

  json::object o;
  o["manga_count"] = count(db, "SELECT COUNT(*) FROM mangas");
  o["favorite_count"] = count(db, "SELECT COUNT(*) FROM favorites");
  o["chapter_count"] = count(db, "SELECT COUNT(*) FROM chapters");
  o["chapters_read"] = count(db, "SELECT COUNT(*) FROM reading_progress WHERE completed = 1");
  // A negative stored page index (the progress endpoint takes it as sent) counts as no page.
  o["pages_read"] = count(db,
                          "SELECT COALESCE(SUM(CASE WHEN rp.completed = 1 THEN c.page_count "
                          "ELSE MAX(0, MIN(rp.page_index + 1, c.page_count)) END), 0) "
                          "FROM reading_progress rp JOIN chapters c ON c.id = rp.chapter_id");
  o["in_progress_count"] =
      count(db, "SELECT COUNT(DISTINCT manga_id) FROM reading_progress WHERE completed = 0 AND page_index > 0");
  o["chapters_read_this_month"] =
      count(db, "SELECT COUNT(*) FROM reading_progress WHERE completed = 1 AND updated_at >= ?", monthStart);
  o["reading_streak_days"] = readingStreak(db, now);
  if (auto genres = topGenres(db))
    o["top_genres"] = std::move(*genres);
  else
    o["top_genres"] = nullptr;
  o["last_read"] = lastRead(db);
  return httpx::WriteJSON(200, o);
}

}  // namespace korvel::handlers
