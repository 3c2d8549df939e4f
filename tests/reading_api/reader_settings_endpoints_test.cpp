/*
 * Checks over HTTP how reader settings are read, overridden and refused, both for one series and
 * for the owner's defaults. A test sends a JSON body through the phone or tablet client, then
 * looks at the answer, at a later read or at the row count to see what was kept. The tests run
 * against one server and one database, so what one of them stores is still there for the next, and
 * they count on running in the order written.
 */
#include <gtest/gtest.h>

#include "reading_server.hpp"

namespace korvel::testing {
namespace {

namespace json = boost::json;

// Serves both as the expected answer and as the body that puts the defaults back. Comparisons are
// made on parsed JSON, so the line breaks and the order of keys here do not matter.
const char* kBuiltIn = R"({"reading_mode":"rtl","double_page":false,"fit_mode":"width","zoom_level":1,
  "page_spacing":8,"preload_count":3,"invert_tap_zones":false,"auto_mark_read":true,"auto_next_chapter":false,
  "background":"black","brightness":1,"contrast":1,"color_filter":"none","hud_auto_hide":true,"hud_reveal":"tap",
  "reading_width":700,"swipe_only":false,"double_page_offset":false})";

class ReaderSettingsEndpoints : public SharedReadingServer<ReaderSettingsEndpoints> {
 protected:
  static std::string seriesPath(int64_t id) { return "/api/v1/mangas/" + std::to_string(id) + "/reader-settings"; }
  static json::object builtIn() { return JSON(kBuiltIn).as_object(); }
  // A status other than 200 is recorded as a failure but does not stop the test: the body is still
  // parsed, and one that is not JSON comes back as null.
  static json::value get(const std::string& path) {
    auto r = srv->phone->Get(path);
    EXPECT_EQ(r.status, 200) << r.body;
    return JSON(r.body);
  }
  static int64_t rows() { return *srv->f.db->Acquire().QueryInt("SELECT COUNT(*) FROM manga_reader_settings"); }
};

// The tests of this suite share the owner defaults: each that changes them restores them.
TEST_F(ReaderSettingsEndpoints, DefaultsAndOverrides) {
  int64_t unset = srv->AddManga("Settings unset");
  int64_t own = srv->AddManga("Settings own");

  EXPECT_EQ(get("/api/v1/reader-settings/defaults"), JSON(kBuiltIn));
  EXPECT_EQ(get(seriesPath(unset)), JSON(kBuiltIn));
  EXPECT_EQ(get(seriesPath(424242)), JSON(kBuiltIn)) << "an unknown series reads the defaults";
  // The zero holds because no series settings have been written yet on the shared database. A test
  // placed before this one that stores a series row would break it.
  EXPECT_EQ(rows(), 0) << "reading creates no row";

  json::object mine = builtIn();
  mine["reading_mode"] = "vertical";
  mine["fit_mode"] = "original";
  // -3 here and 1000 below come back unchanged. Among the numbers, reading_width is the one whose
  // limits are tested, in ValuesOnWrite.
  mine["zoom_level"] = -3;
  mine["preload_count"] = 1000;
  mine["brightness"] = 0.75;
  mine["color_filter"] = "warm";
  mine["hud_reveal"] = "double-tap";
  mine["double_page_offset"] = true;
  auto r = srv->tablet->Put(seriesPath(own), json::serialize(mine));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r.body), json::value(mine)) << "stored as sent, no range checks";
  EXPECT_EQ(get(seriesPath(own)), json::value(mine)) << "the phone reads what the tablet wrote";
  EXPECT_EQ(rows(), 1);

  json::object owner = builtIn();
  owner["background"] = "white";
  owner["reading_width"] = 1200;
  r = srv->phone->Put("/api/v1/reader-settings/defaults", json::serialize(owner));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(JSON(r.body), json::value(owner));
  EXPECT_EQ(get(seriesPath(unset)), json::value(owner)) << "a series without its own row follows at once";
  // This series was sent "black", the same as the built-in value, and still reads "black" once the
  // defaults say "white": a value equal to the default counts as an override too.
  EXPECT_EQ(get(seriesPath(own)).at("background"), "black") << "a series with its own row keeps it";

  // ValuesOnWrite compares the defaults with the built-in set after its refused writes, so they
  // have to be back in place here.
  ASSERT_EQ(srv->phone->Put("/api/v1/reader-settings/defaults", kBuiltIn).status, 200);
  EXPECT_EQ(get("/api/v1/reader-settings/defaults"), JSON(kBuiltIn));
}

TEST_F(ReaderSettingsEndpoints, ValuesOnWrite) {
  int64_t m = srv->AddManga("Settings values");
  const std::string path = seriesPath(m);
  // Stores "rtl" first, so that a refused body carrying "ltr" would show up in the read after the
  // loop.
  ASSERT_EQ(srv->phone->Put(path, kBuiltIn).status, 200);

  // Every text field outside its set is refused, on both routes, and nothing is stored.
  struct Bad {
    const char* key;
    json::value value;
  };
  // Many of these are near misses: "RTL" and "Sepia" differ by case, and "double_tap" has an
  // underscore where the accepted "double-tap" has a hyphen.
  const Bad bad[] = {
      {"reading_mode", "RTL"},  {"reading_mode", "up"},       {"reading_mode", ""},        {"fit_mode", "Width"},
      {"fit_mode", "stretch"},  {"background", "pink"},       {"background", "grey"},      {"color_filter", "Sepia"},
      {"color_filter", "cold"}, {"hud_reveal", "double_tap"}, {"hud_reveal", "longpress"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(std::string(b.key) + "=" + json::serialize(b.value));
    json::object body = builtIn();
    // Set before the bad value, so that for reading_mode the bad value wins. For the other fields
    // the body carries one valid change and one refused one, which would reveal a partial write.
    body["reading_mode"] = "ltr";
    body[b.key] = b.value;
    EXPECT_TRUE(IsError(srv->phone->Put(path, json::serialize(body)), 400, "invalid_body", "Valeur non autorisée"));
    EXPECT_TRUE(IsError(srv->phone->Put("/api/v1/reader-settings/defaults", json::serialize(body)), 400, "invalid_body",
                        "Valeur non autorisée"));
  }
  EXPECT_EQ(get(path).at("reading_mode"), "rtl");
  EXPECT_EQ(get("/api/v1/reader-settings/defaults"), JSON(kBuiltIn));

  // A text key left out is the empty text, which no set allows.
  for (const char* key : {"reading_mode", "fit_mode", "background", "color_filter", "hud_reveal"}) {
    SCOPED_TRACE(key);
    json::object body = builtIn();
    body.erase(key);
    EXPECT_TRUE(IsError(srv->phone->Put(path, json::serialize(body)), 400, "invalid_body", "Valeur non autorisée"));
  }

  // Other keys left out take their zero value: no merging with what was stored.
  json::object partial = builtIn();
  // The row stored at the start holds true, 1 and true for these three keys, and so do the
  // defaults. Reading back false, 0 and false therefore rules out both as a source.
  partial.erase("auto_mark_read");
  partial.erase("zoom_level");
  partial.erase("hud_auto_hide");
  partial["unknown_key"] = "ignored";
  auto r = srv->phone->Put(path, json::serialize(partial));
  ASSERT_EQ(r.status, 200) << r.body;
  auto stored = JSON(r.body).as_object();
  EXPECT_EQ(stored["auto_mark_read"], false);
  EXPECT_EQ(stored["zoom_level"], 0);
  EXPECT_EQ(stored["hud_auto_hide"], false);
  EXPECT_FALSE(stored.contains("unknown_key"));

  // Widths are held between 400 and 2400, except 0, which is kept: 250 becomes 400 and 3000
  // becomes 2400, while -5 becomes 400 and not 0.
  struct Width {
    int64_t sent, stored;
  };
  for (const Width& w : {Width{250, 400}, Width{3000, 2400}, Width{0, 0}, Width{-5, 400}, Width{400, 400},
                         Width{2400, 2400}, Width{1234, 1234}}) {
    SCOPED_TRACE(w.sent);
    json::object body = builtIn();
    body["reading_width"] = w.sent;
    r = srv->phone->Put(path, json::serialize(body));
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(JSON(r.body).at("reading_width"), w.stored);
    r = srv->phone->Put("/api/v1/reader-settings/defaults", json::serialize(body));
    EXPECT_EQ(JSON(r.body).at("reading_width"), w.stored);
  }
  // The last width in the loop leaves 1234 in the shared defaults, hence this reset.
  ASSERT_EQ(srv->phone->Put("/api/v1/reader-settings/defaults", kBuiltIn).status, 200);
}

TEST_F(ReaderSettingsEndpoints, Errors) {
  // Reading the settings of an unknown series gives the defaults, but writing them fails. The body
  // is a valid one, so the error comes from storing and not from the checks on values.
  EXPECT_TRUE(IsError(srv->phone->Put(seriesPath(424242), kBuiltIn), 500, "internal_error",
                      "Impossible d'enregistrer les réglages de lecture"));
  EXPECT_TRUE(
      IsError(srv->phone->Get("/api/v1/mangas/abc/reader-settings"), 400, "invalid_id", "Identifiant invalide"));
  EXPECT_TRUE(IsError(srv->phone->Put("/api/v1/mangas/abc/reader-settings", kBuiltIn), 400, "invalid_id",
                      "Identifiant invalide"));

  // Stored defaults that do not decode read as the built-in ones.
  srv->Exec("INSERT OR REPLACE INTO app_settings (key, value) VALUES ('reader_defaults', '{broken')");
  EXPECT_EQ(get("/api/v1/reader-settings/defaults"), JSON(kBuiltIn));
  // With the row gone the defaults read as the built-in set again, as they did before anything was
  // stored.
  srv->Exec("DELETE FROM app_settings WHERE key = 'reader_defaults'");
}

}  // namespace
}  // namespace korvel::testing
