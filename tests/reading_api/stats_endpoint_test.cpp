/*
 * Checks the figures of the stats endpoint against reading histories written straight into the
 * database. Each test starts its own server on a fake clock set to one known day, so "this month"
 * and the reading streak do not depend on when the tests run. Rows go in as SQL, a client asks for
 * the stats, and the answer is compared with figures worked out by hand. The stored times are UTC
 * texts and have to be chosen in relation to that day.
 */
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>

#include "reading_server.hpp"

namespace korvel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono;

// "Now" for the whole test: 2026-03-15 12:00 UTC.
const sys_days kToday = sys_days{year{2026} / March / 15};

// Noon on 15 March puts the month's start at 1 March and makes the 15th the first day a streak can
// count.
TEST(StatsEndpoint, FiguresOnAKnownHistory) {
  auto clock = std::make_shared<util::FakeClock>(kToday + hours(12));
  ReadingServer srv(clock);
  HttpClient& phone = *srv.phone;

  // Asked before any row exists: the counts are 0, the genre list is empty and last_read is null,
  // not an empty object.
  auto empty = phone.Get("/api/v1/stats");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_EQ(JSON(empty.body), JSON(R"({"manga_count":0,"favorite_count":0,"chapter_count":0,"chapters_read":0,
      "pages_read":0,"in_progress_count":0,"chapters_read_this_month":0,"reading_streak_days":0,
      "top_genres":[],"last_read":null})"));

  // The genres are passed as the JSON text kept in the column, which lets a case store text that
  // is not a list at all.
  auto manga = [&](const std::string& title, const std::string& genres, int archived = 0) {
    return srv.AddManga(title, ", genres, archived", ", '" + genres + "', " + std::to_string(archived));
  };
  int64_t a = manga("Alpha", R"(["Action","Drama"," Romance "])");
  int64_t b = manga("Beta", R"(["Romance","Action"])");
  // The empty genre must be dropped. Seen once, it would sort ahead of "Comedy" and take a place
  // in the top five.
  int64_t c = manga("Gamma", R"(["Romance","Drama",""])");
  manga("Delta", "not json");
  // Case counts: "action" is a genre of its own, so Action stays at 2. Lower case sorts after
  // upper case in byte order, which puts it behind Seinen and out of the list.
  manga("Epsilon", R"(["Romance","action"])");
  manga("Zeta", "", 1);  // archived series count too
  manga("Eta", R"(["Seinen","Horror","Comedy"])");
  manga("Theta", R"(["Mystery",3])");  // not a list of texts: skipped whole
  srv.Exec("INSERT INTO favorites (manga_id) VALUES (" + std::to_string(a) + "), (" + std::to_string(c) + ")");

  int64_t a1 = srv.AddChapter(a, "1", "1", 20, "Le début");
  int64_t a2 = srv.AddChapter(a, "2", "2", 10);
  int64_t a3 = srv.AddChapter(a, "3", "3", 8);
  int64_t b1 = srv.AddChapter(b, "1", "1", 12);
  int64_t b2 = srv.AddChapter(b, "2", "2", 5);
  int64_t c1 = srv.AddChapter(c, "1", "1", 30);
  // page_index counts from 0, so an unfinished chapter at index 4 adds 5 pages, whereas a finished
  // one adds its page count whatever the index.
  auto progress = [&](int64_t m, int64_t ch, int page, int completed, const std::string& when) {
    srv.Exec("INSERT INTO reading_progress (manga_id, chapter_id, page_index, completed, updated_at) VALUES (" +
             std::to_string(m) + ", " + std::to_string(ch) + ", " + std::to_string(page) + ", " +
             std::to_string(completed) + ", '" + when + "')");
  };
  //                      pages read      this month   day
  progress(a, a1, 19, 1, "2026-03-15T08:00:00.000Z");  // 20 (finished)  yes   today
  progress(a, a2, 4, 0, "2026-03-14T23:59:59.999Z");   // 5              -     yesterday
  progress(a, a3, 0, 0, "2026-03-13T10:00:00.000Z");   // 1              -     two days ago
  progress(b, b1, 11, 1, "2026-02-28T23:59:59.999Z");  // 12 (finished)  no    last month
  // Index 9 lies beyond the 5 pages of this chapter. Being finished it adds 5, not 10.
  progress(b, b2, 9, 1, "2026-03-01T00:00:00.000Z");   // 5 (finished)   yes   first instant of the month
  progress(c, c1, 0, 0, "2026-03-10T00:00:00.000Z");   // 1              -     a gap
  // Pages: 20 + 5 + 1 + 12 + 5 + 1 = 44. In progress: only Alpha (a2 unfinished past its first page).
  // Streak: 15, 14, 13 March, then a gap before the 10th: 3.
  // Genres: Romance 4 (the trimmed one included), Action 2, Drama 2, then the ones seen once in byte order.

  auto r = srv.tablet->Get("/api/v1/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  auto got = JSON(r.body);
  // The last chapter read is the one with the latest updated_at, here a1, although its row was
  // inserted first and the chapter is finished.
  EXPECT_EQ(got, JSON(R"({"manga_count":8,"favorite_count":2,"chapter_count":6,"chapters_read":3,
      "pages_read":44,"in_progress_count":1,"chapters_read_this_month":2,"reading_streak_days":3,
      "top_genres":[{"genre":"Romance","count":4},{"genre":"Action","count":2},{"genre":"Drama","count":2},
                    {"genre":"Comedy","count":1},{"genre":"Horror","count":1}],
      "last_read":{"manga_id":)" +
                      std::to_string(a) + R"(,"chapter_id":)" + std::to_string(a1) +
                      R"(,"title":"Alpha","chapter_name":"Le début","page_index":19}})"));
  // Comparing JSON objects ignores the order of their keys, so the order is checked apart by
  // walking through the parsed answer.
  std::vector<std::string> keys;
  for (const auto& kv : got.as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"manga_count", "favorite_count", "chapter_count", "chapters_read",
                                            "pages_read", "in_progress_count", "chapters_read_this_month",
                                            "reading_streak_days", "top_genres", "last_read"}));

  // A chapter without a title is named by its key.
  srv.Exec("UPDATE chapters SET title = '' WHERE id = " + std::to_string(a1));
  EXPECT_EQ(JSON(phone.Get("/api/v1/stats").body).at("last_read").at("chapter_name"), "1");
}

// Removes one table under a running server: the figure that needs it falls to 0 while the answer
// keeps status 200 and the other figures stay right.
TEST(StatsEndpoint, OneFailingFigureHidesNoOther) {
  auto clock = std::make_shared<util::FakeClock>(kToday + hours(12));
  ReadingServer srv(clock);
  int64_t m = srv.AddManga("Solo", ", genres", ", '[\"Drama\"]'");
  int64_t c = srv.AddChapter(m, "1", "1", 4);
  // A favorite is stored before the table goes, so the true count would be 1 and the expected 0
  // can be told from it.
  srv.Exec("INSERT INTO favorites (manga_id) VALUES (" + std::to_string(m) + ")");
  srv.Exec("INSERT INTO reading_progress (manga_id, chapter_id, page_index, completed, updated_at) VALUES (" +
           std::to_string(m) + ", " + std::to_string(c) + ", 3, 1, '2026-03-15T08:00:00.000Z')");
  srv.Exec("DROP TABLE favorites");

  auto r = srv.phone->Get("/api/v1/stats");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r.body), JSON(R"({"manga_count":1,"favorite_count":0,"chapter_count":1,"chapters_read":1,
      "pages_read":4,"in_progress_count":0,"chapters_read_this_month":1,"reading_streak_days":1,
      "top_genres":[{"genre":"Drama","count":1}],
      "last_read":{"manga_id":)" +
                               std::to_string(m) + R"(,"chapter_id":)" + std::to_string(c) +
                               R"(,"title":"Solo","chapter_name":"1","page_index":3}})"));
}

TEST(StatsEndpoint, ReadingStreak) {
  // One minute before midnight, while the rows are stamped at noon: the streak goes by calendar
  // day and not by hours elapsed.
  auto clock = std::make_shared<util::FakeClock>(kToday + hours(23) + minutes(59));
  ReadingServer srv(clock);
  int64_t m = srv.AddManga("Streak");
  std::vector<int64_t> chapters;
  // Each entry of a case uses the chapter at the same index, so there must be at least as many
  // chapters as in the longest case, which has 400.
  for (int i = 0; i < 400; ++i) chapters.push_back(srv.AddChapter(m, std::to_string(i), std::to_string(i), 1));

  struct Case {
    const char* name;
    std::vector<int> daysAgo;  // one progress row per entry
    int64_t want;
  };
  std::vector<int> year;
  for (int i = 0; i < 400; ++i) year.push_back(i);
  // A streak may end today or yesterday, so {1, 2} gives 2 but {2} gives 0. In {0, 1, 3} the
  // missing day 2 stops the count at 2, and two rows on one day count once. Counting stops at 366
  // days even when 400 are stored.
  const Case cases[] = {
      {"today, yesterday, three days ago", {0, 1, 3}, 2},
      {"yesterday and the day before", {1, 2}, 2},
      {"only two days ago", {2}, 0},
      {"twice today", {0, 0}, 1},
      {"nothing", {}, 0},
      {"every day for 400 days stops at 366", year, 366},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts the case without the rows of the one before, which would otherwise fill its gaps.
    srv.Exec("DELETE FROM reading_progress");
    for (size_t i = 0; i < c.daysAgo.size(); ++i) {
      // Subtracting on day counts and converting afterwards takes care of month ends: 20 days
      // before 15 March 2026 is 23 February.
      year_month_day d{kToday - days(c.daysAgo[i])};
      srv.Exec(
          fmt::format("INSERT INTO reading_progress (manga_id, chapter_id, updated_at) VALUES ({}, {}, "
                      "'{:04d}-{:02d}-{:02d}T12:00:00.000Z')",
                      m, chapters[i], int(d.year()), unsigned(d.month()), unsigned(d.day())));
    }
    auto r = srv.phone->Get("/api/v1/stats");
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(JSON(r.body).at("reading_streak_days"), c.want);
  }
}

}  // namespace
}  // namespace korvel::testing
