/*
 * Checks how a series gets its reader settings: from its own row if it has one, otherwise from
 * owner defaults kept as JSON text in the settings store, and from built-in values when that text
 * is unusable. Tests write the defaults either through SetDefaults or as raw text under the same
 * key, then read them back through Defaults or Get. Rows come from SetReadingModeIfUnset, which
 * seeds a missing one, or from Upsert, which replaces the whole row.
 */
#include "repository/reader_settings_repository.hpp"

#include <gtest/gtest.h>

#include "repository/reading_fixture.hpp"
#include "repository/settings_repository.hpp"

namespace korvel::repository {
namespace {

class ReaderSettingsRepositoryTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  // Shared with repo, so text stored here directly is what the repository decodes. It must be
  // declared before repo, which receives it on construction.
  std::shared_ptr<SettingsRepository> settings = std::make_shared<SettingsRepository>(f.db);
  MangaReaderSettingsRepository repo{f.db, settings};
  util::Context ctx;
  int64_t manga = testing::AddManga(*f.db, "Berserk");

  // Goes around SetDefaults, which makes it possible to store text that the encoder would not
  // produce.
  void storeDefaults(const std::string& text) { ASSERT_TRUE(settings->SetString(ctx, "reader_defaults", text)); }
};

TEST_F(ReaderSettingsRepositoryTest, BuiltInDefaultsEqualColumnDefaults) {
  // Seeding supplies the mode alone, so the remaining fields come from the table. Comparing the
  // whole struct catches a default changed in the code but not in the schema, or the reverse.
  ASSERT_TRUE(repo.SetReadingModeIfUnset(ctx, manga, "rtl"));
  auto row = repo.Get(ctx, manga);
  ASSERT_TRUE(row);
  MangaReaderSettings want = DefaultMangaReaderSettings();
  want.manga_id = manga;
  // The time is set when the row is stored and cannot be predicted, so it is taken from the
  // result.
  want.updated_at = row->updated_at;
  EXPECT_EQ(*row, want);
}

TEST_F(ReaderSettingsRepositoryTest, SeriesWithoutRowFollowsOwnerDefaults) {
  auto got = repo.Get(ctx, manga);
  ASSERT_TRUE(got);
  MangaReaderSettings want = DefaultMangaReaderSettings();
  want.manga_id = manga;
  EXPECT_EQ(*got, want);

  int64_t seeded = testing::AddManga(*f.db, "Akira");
  ASSERT_TRUE(repo.SetReadingModeIfUnset(ctx, seeded, "ltr"));

  auto d = DefaultMangaReaderSettings();
  d.reading_mode = "vertical";
  d.background = "white";
  d.manga_id = 77;  // never stored
  d.updated_at = "x";
  ASSERT_TRUE(repo.SetDefaults(ctx, d));
  EXPECT_EQ(repo.Defaults(ctx).manga_id, 0);
  EXPECT_EQ(repo.Defaults(ctx).updated_at, "");

  got = repo.Get(ctx, manga);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reading_mode, "vertical");
  EXPECT_EQ(got->background, "white");
  // The defaults carry id 0, so Get has to fill in the requested series.
  EXPECT_EQ(got->manga_id, manga);

  // The seeded series keeps its own row, made of column defaults, not owner defaults.
  got = repo.Get(ctx, seeded);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->reading_mode, "ltr");
  EXPECT_EQ(got->background, "black");
  // Seeding again never touches an existing row.
  ASSERT_TRUE(repo.SetReadingModeIfUnset(ctx, seeded, "vertical"));
  EXPECT_EQ(repo.Get(ctx, seeded)->reading_mode, "ltr");

  // No row was created for the series that only read.
  auto c = f.db->Acquire();
  // The single row is the seeded one; saving owner defaults did not add to this table either.
  EXPECT_EQ(*c.QueryInt("SELECT COUNT(*) FROM manga_reader_settings"), 1);
}

TEST_F(ReaderSettingsRepositoryTest, StoredDefaultsDecoding) {
  auto builtin = DefaultMangaReaderSettings();
  struct Case {
    const char* stored;
    std::string mode;  // expected reading mode
    int64_t width;     // expected reading width
  };
  // Decoding is all or nothing on a bad value: with width "900" as a string, the valid mode "ltr"
  // is dropped too and the result is rtl with 700. A null differs, as it counts as absent: "ltr"
  // survives and the width stays 700. The twenty-digit width exceeds a 64-bit integer and is
  // rejected like a wrong type.
  const Case cases[] = {
      {"", "rtl", 700},
      {"not json", "rtl", 700},
      {"[1,2]", "rtl", 700},
      {"null", "rtl", 700},
      {R"({"ReadingMode":"ltr","ReadingWidth":900})", "ltr", 900},
      {R"({"readingmode":"vertical","READINGWIDTH":0})", "vertical", 0},  // keys without regard to case
      {R"({"ReadingMode":"ltr","ReadingWidth":"900"})", "rtl", 700},      // wrong type: built-ins whole
      {R"({"ReadingMode":"ltr","ReadingWidth":900.5})", "rtl", 700},
      {R"({"ReadingMode":"ltr","ReadingWidth":99999999999999999999})", "rtl", 700},
      {R"({"ReadingMode":"ltr","ReadingWidth":null,"Unknown":1})", "ltr", 700},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stored);
    storeDefaults(c.stored);
    // Defaults returns plain settings without an error, so unusable text has to end in usable
    // values.
    auto d = repo.Defaults(ctx);
    EXPECT_EQ(d.reading_mode, c.mode);
    EXPECT_EQ(d.reading_width, c.width);
    EXPECT_EQ(d.fit_mode, builtin.fit_mode) << "absent keys keep their built-in value";
    EXPECT_EQ(d.auto_mark_read, builtin.auto_mark_read);
  }
}

TEST_F(ReaderSettingsRepositoryTest, DefaultsRoundTripInKeyOrder) {
  auto d = DefaultMangaReaderSettings();
  d.zoom_level = 1.5;
  d.brightness = 0.8;
  d.double_page_offset = true;
  d.hud_reveal = "double-tap";
  ASSERT_TRUE(repo.SetDefaults(ctx, d));
  EXPECT_EQ(repo.Defaults(ctx), d);
  auto text = settings->GetString(ctx, "reader_defaults", "");
  ASSERT_TRUE(text);
  // The stored text is pinned at its start, middle and end, so renaming or reordering those keys
  // fails here even if the round trip still works.
  EXPECT_EQ(text->substr(0, 40), R"({"MangaID":0,"ReadingMode":"rtl","Double)");
  EXPECT_NE(text->find(R"("HUDAutoHide":true,"HUDReveal":"double-tap","ReadingWidth":700,)"), std::string::npos)
      << *text;
  EXPECT_EQ(text->substr(text->size() - 40), R"(,"DoublePageOffset":true,"UpdatedAt":""})");

  // Without a settings store, saving reports an error while reading falls back to the built-ins.
  MangaReaderSettingsRepository without{f.db, nullptr};
  EXPECT_EQ(without.SetDefaults(ctx, d).error().message, "reader defaults: no settings repository configured");
  EXPECT_EQ(without.Defaults(ctx), DefaultMangaReaderSettings());
}

TEST_F(ReaderSettingsRepositoryTest, UpsertReplacesEveryField) {
  MangaReaderSettings s{};
  s.manga_id = manga;
  s.reading_mode = "vertical";
  s.double_page = true;
  s.fit_mode = "zoom";
  // Numbers are stored as given: a zoom of -3, a preload of 1000 and a width of 0 come back
  // without clamping.
  s.zoom_level = -3;
  s.page_spacing = 0;
  s.preload_count = 1000;
  s.invert_tap_zones = true;
  s.auto_mark_read = false;
  s.auto_next_chapter = true;
  s.background = "gray";
  s.brightness = 0.5;
  s.contrast = 1.25;
  s.color_filter = "sepia";
  s.hud_auto_hide = false;
  s.hud_reveal = "double-tap";
  s.reading_width = 0;
  s.swipe_only = true;
  s.double_page_offset = true;
  auto stored = repo.Upsert(ctx, s);
  ASSERT_TRUE(stored) << stored.error().message;
  EXPECT_FALSE(stored->updated_at.empty());
  s.updated_at = stored->updated_at;
  EXPECT_EQ(*stored, s);

  s.reading_mode = "ltr";
  stored = repo.Upsert(ctx, s);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->reading_mode, "ltr");
  // The filter remains because s still carries it; an upsert writes the full struct and does not
  // merge with the old row.
  EXPECT_EQ(stored->color_filter, "sepia");

  // The table refuses values outside its sets, and rows for unknown series.
  s.background = "pink";
  auto bad = repo.Upsert(ctx, s);
  ASSERT_FALSE(bad);
  // Searching backwards from position 0 is a prefix test; the wording after the colon is left
  // open.
  EXPECT_EQ(bad.error().message.rfind("upsert reader settings for manga " + std::to_string(manga) + ": ", 0), 0u);
  // Restores a valid background, so the unknown series id is the sole reason for the next refusal.
  s.background = "gray";
  s.manga_id = 4242;
  EXPECT_FALSE(repo.Upsert(ctx, s));
}

}  // namespace
}  // namespace korvel::repository
