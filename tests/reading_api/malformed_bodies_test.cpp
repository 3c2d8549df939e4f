#include <gtest/gtest.h>

#include "reading_server.hpp"

namespace korvel::testing {
namespace {

// Every body-taking route answers a body it cannot read with 400 and the
// envelope, never a 500 and never a write.
TEST(MalformedBodies, AnswerBadRequestWithTheEnvelope) {
  ReadingServer srv;
  int64_t m = srv.AddManga("Malformed");
  int64_t ch = srv.AddChapter(m, "1", "1", 10);
  const std::string ms = std::to_string(m), cs = std::to_string(ch);
  const std::string kSettings =
      R"({"page_spacing":8,"reading_mode":"rtl","fit_mode":"width","background":"black","color_filter":"none",)"
      R"("hud_reveal":"tap"})";

  struct Route {
    const char* method;
    std::string path;
    std::string message;  // of the undecodable-body answer
    std::string valid;    // a body the route accepts, whose keys the cases spoil
  };
  const Route routes[] = {
      {"POST", "/api/v1/progress", "Requête invalide",
       R"({"manga_id":)" + ms + R"(,"chapter_id":)" + cs +
           R"(,"page_index":1,"scroll_ratio":0.5,"completed":false,"reader_session_id":"s","client_sequence":1})"},
      {"POST", "/api/v1/mangas/" + ms + "/progress/position", "Il manque le chapitre ou le numéro de page",
       R"({"chapter_id":)" + cs + R"(,"page":1})"},
      {"POST", "/api/v1/chapters/" + cs + "/read", "read manquant", R"({"read":true})"},
      {"POST", "/api/v1/bookmarks", "Il manque le manga, le chapitre ou la page",
       R"({"manga_id":)" + ms + R"(,"chapter_id":)" + cs + R"(,"real_page":1,"real_total":1})"},
      {"PUT", "/api/v1/reader-settings/defaults", "Requête invalide", kSettings},
      {"PUT", "/api/v1/mangas/" + ms + "/reader-settings", "Requête invalide", kSettings},
  };
  // Whole-body faults.
  const std::vector<std::string> bodies = {
      "", "not json", "{", "[]", "[1,2]", "\"text\"", "42", "true", "{\"a\":1} trailing", "\xff\xfe",
  };
  // Value faults, applied to the first key of each route's valid body.
  const std::vector<std::string> values = {
      R"("1")", "1.5", "1e400", "-1e400", "99999999999999999999", "18446744073709551616", "[]", "{}", "tru",
  };
  for (const auto& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    auto valid = srv.phone->Do(route.method, route.path, {{"Content-Type", "application/json"}}, route.valid);
    ASSERT_EQ(valid.status, 200) << valid.body;

    std::vector<std::string> cases = bodies;
    std::string key = route.valid.substr(1, route.valid.find(':') - 1);  // "\"name\""
    for (const auto& v : values) cases.push_back("{" + key + ":" + v + "}");
    for (const auto& body : cases) {
      SCOPED_TRACE(body);
      auto r = srv.phone->Do(route.method, route.path, {{"Content-Type", "application/json"}}, body);
      EXPECT_TRUE(IsError(r, 400, "invalid_body", route.message));
    }
    // Nothing but the valid write reached the progress row.
    if (route.path == "/api/v1/progress") {
      auto row = srv.f.db->Acquire().QueryText(
          "SELECT reader_session_id || '/' || client_sequence || '/' || "
          "page_index FROM reading_progress WHERE chapter_id = ?",
          ch);
      EXPECT_EQ(*row, "s/1/1");
    }
  }
}

}  // namespace
}  // namespace korvel::testing
