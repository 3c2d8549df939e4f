/*
 * Exercises reading progress, manual jumps, read marks, history and bookmarks over HTTP against a
 * shared server with two paired devices. Requests go through the phone or tablet client, and row
 * reads the database directly to confirm what was stored, not just what was answered. Data from
 * one test stays in the database for the next, so tests add series of their own and address rows
 * by those ids. Within a test the steps build on each other: reader sessions, sequence numbers and
 * earlier rows decide what a later write does.
 */
#include <gtest/gtest.h>

#include "reading_server.hpp"

namespace korvel::testing {
namespace {

namespace json = boost::json;

class ProgressEndpoints : public SharedReadingServer<ProgressEndpoints> {
 protected:
  // The session and sequence arguments decide whether a write is applied. Within one session a
  // lower sequence than the stored one is stale.
  static std::string progressBody(int64_t manga, int64_t chapter, int64_t page, const std::string& session, int64_t seq,
                                  bool completed = false, double ratio = 0.5) {
    json::object o{{"manga_id", manga},     {"chapter_id", chapter},  {"page_index", page},
                   {"scroll_ratio", ratio}, {"completed", completed}, {"reader_session_id", session},
                   {"client_sequence", seq}};
    return json::serialize(o);
  }
  // Sends a progress write and returns the answer as an object. A failed status is recorded
  // without ending the test, since a function that returns a value cannot use ASSERT. An answer
  // that is not an object becomes an empty one, so the caller's lookups fail as comparisons and do
  // not throw.
  static json::object post(HttpClient& c, const std::string& body, long status = 200) {
    auto r = c.Post("/api/v1/progress", body);
    EXPECT_EQ(r.status, status) << r.body;
    auto v = JSON(r.body);
    return v.is_object() ? v.get_object() : json::object{};
  }
  // Reads the stored row past the API. An empty object means there is no row, which is how the
  // tests recognise an unread chapter.
  static json::object row(int64_t manga, int64_t chapter) {
    auto c = srv->f.db->Acquire();
    auto st = c.Prepare(
        "SELECT page_index, completed, reader_session_id, client_sequence, device_name, scroll_ratio "
        "FROM reading_progress WHERE manga_id = ? AND chapter_id = ?");
    EXPECT_TRUE(st);
    st->BindAll(manga, chapter);
    if (!*st->Step()) return {};
    // SQLite holds the flag as an integer. Turning it into a bool lets it compare equal to the
    // JSON booleans the tests use.
    return {{"page_index", st->Int(0)},      {"completed", st->Int(1) == 1}, {"reader_session_id", st->Text(2)},
            {"client_sequence", st->Int(3)}, {"device_name", st->Text(4)},   {"scroll_ratio", st->Double(5)}};
  }
};

TEST_F(ProgressEndpoints, TwoDevicesFollowTheConflictRule) {
  int64_t manga = srv->AddManga("Two devices");
  int64_t ch = srv->AddChapter(manga, "1", "1", 20);
  HttpClient& phone = *srv->phone;
  HttpClient& tablet = *srv->tablet;

  auto r = post(phone, progressBody(manga, ch, 3, "phone-r1", 1));
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["device_name"], "Phone");
  EXPECT_EQ(r["page_index"], 3);
  EXPECT_EQ(r["scroll_ratio"].to_number<double>(), 0.5);
  // The object keeps the keys in the order received, so this fixes both the set of fields and
  // their order in the answer.
  std::vector<std::string> keys;
  for (const auto& kv : r) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"manga_id", "chapter_id", "page_index", "scroll_ratio", "completed",
                                      "reader_session_id", "client_sequence", "updated_at", "device_name", "applied"}));

  // Sequence 2 is skipped on purpose and sent next, as the late write.
  r = post(phone, progressBody(manga, ch, 5, "phone-r1", 3));
  EXPECT_EQ(r["applied"], true);

  // Debounced writes may arrive out of order: the older one is judged stale.
  r = post(phone, progressBody(manga, ch, 4, "phone-r1", 2));
  // A stale write still gets status 200, along with the position that won, so the device can tell
  // where the chapter stands.
  EXPECT_FALSE(r.contains("applied")) << "a stale write answers without \"applied\"";
  EXPECT_EQ(r["page_index"], 5);
  EXPECT_EQ(r["client_sequence"], 3);

  // The tablet's own reader session, with a low sequence, still replaces it.
  r = post(tablet, progressBody(manga, ch, 2, "tablet-r1", 1));
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["device_name"], "Tablet");
  EXPECT_EQ(r["page_index"], 2);

  r = post(phone, progressBody(manga, ch, 19, "phone-r1", 4, true));
  // The stored row now belongs to tablet-r1, so the phone's write counts as coming from another
  // session and replaces it.
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["completed"], true);

  // Reopening a finished chapter on the tablet moves the position, not the finished state.
  r = post(tablet, progressBody(manga, ch, 1, "tablet-r1", 2, false));
  // Sequence 2 is lower than the stored 4, but that 4 belongs to the phone's session. Sequences
  // are compared only within one session.
  EXPECT_EQ(r["applied"], true);
  EXPECT_EQ(r["page_index"], 1);
  EXPECT_EQ(r["completed"], true);

  // The finished state must also hold in the table, not just in the answer. The rest of the row is
  // the tablet's last write.
  auto stored = row(manga, ch);
  EXPECT_EQ(stored["reader_session_id"], "tablet-r1");
  EXPECT_EQ(stored["client_sequence"], 2);
  EXPECT_EQ(stored["device_name"], "Tablet");
  EXPECT_EQ(stored["completed"], true);

  auto got = phone.Get("/api/v1/progress/" + std::to_string(manga));
  ASSERT_EQ(got.status, 200) << got.body;
  auto resume = JSON(got.body).as_object();
  EXPECT_EQ(resume["chapter_id"], ch);
  EXPECT_EQ(resume["page_index"], 1);
  // "applied" describes the outcome of a write, so reading the resume position leaves it out.
  EXPECT_FALSE(resume.contains("applied"));
}

TEST_F(ProgressEndpoints, WriteValidation) {
  int64_t manga = srv->AddManga("Validation");
  int64_t ch = srv->AddChapter(manga, "1", "1", 20);
  HttpClient& phone = *srv->phone;

  // Scroll ratio is clamped into 0..1.
  EXPECT_EQ(post(phone, progressBody(manga, ch, 0, "s", 1, false, 1.7))["scroll_ratio"], 1);
  // to_number accepts a JSON integer as well as a double, so the check does not depend on how a
  // whole number was stored.
  EXPECT_EQ(row(manga, ch)["scroll_ratio"].to_number<double>(), 1.0);
  EXPECT_EQ(post(phone, progressBody(manga, ch, 0, "s", 2, false, -0.2))["scroll_ratio"], 0);

  // An id of 0, an empty session, absent keys and a null body all count as missing and share one
  // message.
  const std::string missing = "Il manque le manga, le chapitre ou la session de lecture";
  for (const std::string& body :
       {progressBody(0, ch, 1, "s", 9), progressBody(manga, 0, 1, "s", 9), progressBody(manga, ch, 1, "", 9),
        std::string(R"({"manga_id":1})"), std::string("{}"), std::string("null")}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(IsError(phone.Post("/api/v1/progress", body), 400, "invalid_body", missing));
  }
  // These ids are well formed but unknown, which gives a code of its own, different from the one
  // for missing fields.
  for (const std::string& body : {progressBody(manga, 999999, 1, "s", 9), progressBody(999999, ch, 1, "s", 9)}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(IsError(phone.Post("/api/v1/progress", body), 400, "invalid_progress",
                        "Impossible d'enregistrer la progression — manga ou chapitre inconnu"));
  }

  // The series exists but was never read. That is a 404, while an id that does not parse is a 400.
  EXPECT_TRUE(IsError(phone.Get("/api/v1/progress/" + std::to_string(srv->AddManga("Never opened"))), 404,
                      "progress_not_found", "Aucune progression enregistrée pour ce manga"));
  EXPECT_TRUE(IsError(phone.Get("/api/v1/progress/abc"), 400, "invalid_id", "Identifiant de manga invalide"));
  // Twenty digits do not fit in 64 bits. The number must be refused as an invalid id, not wrapped
  // or cut to some other series.
  EXPECT_TRUE(IsError(phone.Get("/api/v1/progress/99999999999999999999"), 400, "invalid_id"));

  // Without a session none of it is served.
  HttpClient stranger(srv->base);
  EXPECT_EQ(stranger.Post("/api/v1/progress", progressBody(manga, ch, 1, "x", 99)).status, 401);
  // The last accepted write had sequence 2. The refused ones used 9 and the stranger 99, so a 2
  // here shows that none of them reached the row.
  EXPECT_EQ(row(manga, ch)["client_sequence"], 2);
}

TEST_F(ProgressEndpoints, ManualPosition) {
  int64_t manga = srv->AddManga("Jump");
  int64_t ch1 = srv->AddChapter(manga, "1", "1", 10);
  int64_t ch2 = srv->AddChapter(manga, "2", "2", 12);
  int64_t ch3 = srv->AddChapter(manga, "3", "3", 7);
  int64_t ch4 = srv->AddChapter(manga, "4", "4", 8);
  // A page count of 0 stands for a chapter whose length is not known.
  int64_t ch5 = srv->AddChapter(manga, "5", "5", 0);
  int64_t other = srv->AddChapter(srv->AddManga("Elsewhere"), "1", "1", 3);
  HttpClient& phone = *srv->phone;
  const std::string path = "/api/v1/mangas/" + std::to_string(manga) + "/progress/position";
  // Chapters 4 and 5 start out finished and chapter 1 partly read, so the jump to chapter 3 has
  // rows to remove after it and one to complete before it. Chapter 2 has no row yet.
  for (int64_t ch : {ch4, ch5}) post(phone, progressBody(manga, ch, 2, "phone-jump", ch, true));
  post(phone, progressBody(manga, ch1, 3, "phone-jump-1", 1));

  auto r = phone.Post(path, json::serialize(json::object{{"chapter_id", ch3}, {"page", 5}}));
  ASSERT_EQ(r.status, 200) << r.body;
  auto p = JSON(r.body).as_object();
  EXPECT_EQ(p["chapter_id"], ch3);
  // The request counts pages from 1 and the stored index from 0, so page 5 becomes index 4.
  EXPECT_EQ(p["page_index"], 4);
  EXPECT_EQ(p["completed"], false) << "page 5 of 7 is not the end";
  // The jump is stored under a session name of its own with sequence 0 and no device.
  EXPECT_EQ(p["reader_session_id"], "manual-override");
  EXPECT_EQ(p["client_sequence"], 0);
  EXPECT_EQ(p["device_name"], "");
  EXPECT_EQ(p["applied"], true);

  // Chapters before the target are finished at their last page: index 9 of 10 pages here, and 11
  // of 12 for chapter 2, whose row the jump created.
  EXPECT_EQ(row(manga, ch1)["page_index"], 9);
  EXPECT_EQ(row(manga, ch1)["completed"], true);
  EXPECT_EQ(row(manga, ch2)["page_index"], 11);
  EXPECT_EQ(row(manga, ch2)["completed"], true);
  EXPECT_TRUE(row(manga, ch4).empty()) << "later chapters become unread";
  EXPECT_TRUE(row(manga, ch5).empty());

  // Jumping to the last page finishes the chapter; a chapter without a page count takes any page.
  r = phone.Post(path, json::serialize(json::object{{"chapter_id", ch3}, {"page", 7}}));
  EXPECT_EQ(JSON(r.body).at("completed"), true);
  r = phone.Post(path, json::serialize(json::object{{"chapter_id", ch5}, {"page", 1}}));
  ASSERT_EQ(r.status, 200) << r.body;
  // With no page count there is no last page to reach, so the jump cannot finish the chapter.
  EXPECT_EQ(JSON(r.body).at("completed"), false);
  // Chapter 4 lost its row in the first jump. Now that it lies before the target it gets a new
  // one, finished at index 7 of its 8 pages.
  EXPECT_EQ(row(manga, ch4)["page_index"], 7);
  EXPECT_EQ(row(manga, ch4)["completed"], true);

  // After a correction any reader's next write applies, whatever its sequence.
  auto w = post(phone, progressBody(manga, ch5, 6, "phone-jump", 1));
  EXPECT_EQ(w["applied"], true);

  const std::string missing = "Il manque le chapitre ou le numéro de page";
  struct Case {
    std::string body;
    long status;
    std::string code, message;
  };
  // Chapter 3 has 7 pages, so page 8 is the first one too far. Pages start at 1, so 0 counts as
  // missing. A chapter of another series gives 404, because the body itself is valid.
  const Case cases[] = {
      {json::serialize(json::object{{"chapter_id", ch3}, {"page", 8}}), 400, "invalid_body",
       "Cette page dépasse le nombre de pages du chapitre"},
      {json::serialize(json::object{{"chapter_id", ch3}, {"page", 0}}), 400, "invalid_body", missing},
      {json::serialize(json::object{{"chapter_id", 0}, {"page", 2}}), 400, "invalid_body", missing},
      {json::serialize(json::object{{"page", 2}}), 400, "invalid_body", missing},
      {"page=2", 400, "invalid_body", missing},
      {json::serialize(json::object{{"chapter_id", other}, {"page", 1}}), 404, "chapter_not_found",
       "Ce chapitre n'appartient pas à ce manga"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(IsError(phone.Post(path, c.body), c.status, c.code, c.message));
  }
  // Index 6 comes from the accepted jump to page 7.
  EXPECT_EQ(row(manga, ch3)["page_index"], 6) << "refused jumps change nothing";
  // This body would be refused for its page number too. The answer names the id in the path, so
  // that is checked first.
  EXPECT_TRUE(IsError(phone.Post("/api/v1/mangas/x/progress/position", cases[0].body), 400, "invalid_id",
                      "Identifiant invalide"));
}

TEST_F(ProgressEndpoints, ChapterReadAndUnread) {
  int64_t manga = srv->AddManga("Read marks");
  int64_t ch1 = srv->AddChapter(manga, "1", "1", 15);
  int64_t ch2 = srv->AddChapter(manga, "2", "2", 0);
  HttpClient& tablet = *srv->tablet;
  auto mark = [&](int64_t ch, const std::string& body) {
    return tablet.Post("/api/v1/chapters/" + std::to_string(ch) + "/read", body);
  };
  // Gives chapter 2 a position, to show that marking chapter 1 leaves it alone.
  post(tablet, progressBody(manga, ch2, 4, "t", 1));

  auto r = mark(ch1, R"({"read":true})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r.body), JSON(R"({"read":true})"));
  // Marking as read creates the missing row and puts it on the last page, index 14 of 15.
  EXPECT_EQ(row(manga, ch1)["page_index"], 14);
  EXPECT_EQ(row(manga, ch1)["completed"], true);
  EXPECT_EQ(row(manga, ch2)["page_index"], 4) << "other chapters are untouched";

  // Read, then an ordinary write saying unfinished: still finished.
  post(tablet, progressBody(manga, ch1, 2, "t", 5, false));
  EXPECT_EQ(row(manga, ch1)["completed"], true);
  // Unread, then the same kind of write: unfinished.
  r = mark(ch1, R"({"read":false})");
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(JSON(r.body), JSON(R"({"read":false})"));
  // Marking as unread removes the row altogether. This is what lets the next write store an
  // unfinished state, since a finished row keeps its flag.
  EXPECT_TRUE(row(manga, ch1).empty());
  post(tablet, progressBody(manga, ch1, 2, "t", 6, false));
  EXPECT_EQ(row(manga, ch1)["completed"], false);

  // A chapter without a page count is finished at page index 0.
  ASSERT_EQ(mark(ch2, R"({"read":true})").status, 200);
  // The index moves from 4 back to 0, because without a page count there is no last page to point
  // at.
  EXPECT_EQ(row(manga, ch2)["page_index"], 0);

  // Only a JSON boolean is accepted. Null, a string and a number are treated like an absent key,
  // so nothing is read as true or false by conversion.
  for (const char* body : {"{}", R"({"read":null})", R"({"read":"yes"})", R"({"read":1})", "", "nope"}) {
    SCOPED_TRACE(body);
    EXPECT_TRUE(IsError(mark(ch1, body), 400, "invalid_body", "read manquant"));
  }
  EXPECT_TRUE(IsError(mark(999999, R"({"read":true})"), 404, "chapter_not_found", "Chapitre introuvable"));
  EXPECT_TRUE(IsError(tablet.Post("/api/v1/chapters/1.5/read", R"({"read":true})"), 400, "invalid_id",
                      "Identifiant de chapitre invalide"));
}

TEST_F(ProgressEndpoints, History) {
  // The second and third arguments extend the INSERT with extra columns and their SQL values,
  // hence the leading commas and inner quotes.
  int64_t withCover = srv->AddManga("History A", ", cover_path, display_title", ", 'a/cover.jpg', 'Shown A'");
  int64_t plain = srv->AddManga("History B");
  // The third argument is SQL too: NULL leaves this chapter without a number, so the history can
  // show it only by its key.
  int64_t a1 = srv->AddChapter(withCover, "Extra", "NULL", 5);
  int64_t b1 = srv->AddChapter(plain, "7", "7", 5);
  post(*srv->phone, progressBody(withCover, a1, 2, "h", 1));
  post(*srv->phone, progressBody(plain, b1, 3, "h", 1, true, 0.25));
  // Dates this far ahead put the two rows in front of whatever other tests left in the shared
  // database. They also fix the order: 2999 comes before 2998, newest first.
  srv->Exec("UPDATE reading_progress SET updated_at = '2999-01-01T00:00:00.000Z' WHERE chapter_id = " +
            std::to_string(a1));
  srv->Exec("UPDATE reading_progress SET updated_at = '2998-01-01T00:00:00.000Z' WHERE chapter_id = " +
            std::to_string(b1));

  auto r = srv->tablet->Get("/api/v1/history");
  ASSERT_EQ(r.status, 200) << r.body;
  auto entries = JSON(r.body).at("entries").as_array();
  // Other tests may have added entries, so only the first two are examined.
  ASSERT_GE(entries.size(), 2u);
  // The title is the series' own, not its display title 'Shown A'. The cover is given as a route
  // with the series id, not as the stored path.
  EXPECT_EQ(entries[0], JSON(R"({"manga_id":)" + std::to_string(withCover) +
                             R"(,"manga_title":"History A","cover_url":"/api/v1/covers/)" + std::to_string(withCover) +
                             R"(","chapter_id":)" + std::to_string(a1) +
                             R"(,"chapter_key":"Extra","page_index":2,"scroll_ratio":0.5,"completed":false,)"
                             R"("updated_at":"2999-01-01T00:00:00.000Z"})"));
  auto second = entries[1].as_object();
  EXPECT_EQ(second["manga_title"], "History B");
  // Without a cover the key is left out, not sent as null or empty.
  EXPECT_FALSE(second.contains("cover_url"));
  EXPECT_EQ(second["completed"], true);
  EXPECT_EQ(second["scroll_ratio"].to_number<double>(), 0.25);
}

TEST_F(ProgressEndpoints, Bookmarks) {
  int64_t manga = srv->AddManga("Bookmarked");
  int64_t ch1 = srv->AddChapter(manga, "1", "1", 10);
  int64_t ch2 = srv->AddChapter(manga, "2", "2", 10);
  int64_t foreign = srv->AddChapter(srv->AddManga("Other series"), "12", "12", 10);
  HttpClient& phone = *srv->phone;
  auto create = [&](int64_t m, int64_t ch, int64_t page, int64_t total) {
    return phone.Post(
        "/api/v1/bookmarks",
        json::serialize(json::object{{"manga_id", m}, {"chapter_id", ch}, {"real_page", page}, {"real_total", total}}));
  };
  const std::string list = "/api/v1/mangas/" + std::to_string(manga) + "/bookmarks";
  EXPECT_EQ(JSON(phone.Get(list).body), JSON(R"({"bookmarks":[]})"));

  auto r = create(manga, ch1, 3, 14);
  ASSERT_EQ(r.status, 200) << r.body;
  auto first = JSON(r.body).as_object();
  // The answer to a create has no chapter key, while the list below includes it.
  EXPECT_FALSE(first.contains("chapter_key"));
  EXPECT_EQ(first["real_page"], 3);
  EXPECT_EQ(first["real_total"], 14);

  r = create(manga, ch2, 5, -1);  // the total is stored as sent
  ASSERT_EQ(r.status, 200) << r.body;
  auto moved = JSON(r.body).as_object();
  // The series' bookmark moved to the other chapter and kept its id, so an id a client holds stays
  // valid.
  EXPECT_EQ(moved["id"], first["id"]);
  // Read through the tablet although the phone set it: bookmarks are shared between the devices.
  auto listed = JSON(srv->tablet->Get(list).body).at("bookmarks").as_array();
  ASSERT_EQ(listed.size(), 1u) << "setting a bookmark replaces the previous one";
  EXPECT_EQ(listed[0].at("chapter_key"), "2");
  EXPECT_EQ(listed[0].at("real_total"), -1);
  std::vector<std::string> keys;
  for (const auto& kv : listed[0].as_object()) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "manga_id", "chapter_id", "chapter_key", "real_page", "real_total",
                                            "created_at"}));

  EXPECT_TRUE(
      IsError(create(manga, foreign, 1, 1), 400, "chapter_mismatch", "Ce chapitre n'appartient pas à ce manga"));
  // An unknown chapter gets the same code as one from another series.
  EXPECT_TRUE(IsError(create(manga, 999999, 1, 1), 400, "chapter_mismatch"));
  const std::string missing = "Il manque le manga, le chapitre ou la page";
  // Pages count from 1, so page 0 is treated as missing, just like an id of 0.
  EXPECT_TRUE(IsError(create(manga, ch1, 0, 1), 400, "invalid_body", missing));
  EXPECT_TRUE(IsError(create(0, ch1, 1, 1), 400, "invalid_body", missing));
  EXPECT_TRUE(IsError(create(manga, 0, 1, 1), 400, "invalid_body", missing));
  EXPECT_TRUE(IsError(phone.Post("/api/v1/bookmarks", R"({"manga_id":1,"chapter_id":1,"real_page":"3"})"), 400,
                      "invalid_body", missing));

  // Listing does not check that the series exists; an unknown one simply has no bookmarks.
  EXPECT_EQ(JSON(phone.Get("/api/v1/mangas/999999/bookmarks").body), JSON(R"({"bookmarks":[]})"));
  EXPECT_TRUE(IsError(phone.Get("/api/v1/mangas/abc/bookmarks"), 400, "invalid_id", "Identifiant invalide"));

  auto del = phone.Delete("/api/v1/bookmarks/" + std::to_string(first["id"].as_int64()));
  ASSERT_EQ(del.status, 200);
  EXPECT_EQ(JSON(del.body), JSON(R"({"ok":true})"));
  // Deleting an id that does not exist succeeds too, so a client may repeat a delete.
  EXPECT_EQ(JSON(phone.Delete("/api/v1/bookmarks/999999").body), JSON(R"({"ok":true})"));
  EXPECT_EQ(JSON(phone.Get(list).body), JSON(R"({"bookmarks":[]})"));
}

}  // namespace
}  // namespace korvel::testing
