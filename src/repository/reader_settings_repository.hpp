#pragma once
// Per-series reader settings (table manga_reader_settings) and the owner's
// defaults (setting "reader_defaults"), which every series without its own
// row follows.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

class SettingsRepository;

// Zero-initialised; DefaultMangaReaderSettings() gives the built-in values.
struct MangaReaderSettings {
  int64_t manga_id = 0;
  std::string reading_mode;
  bool double_page = false;
  std::string fit_mode;
  double zoom_level = 0;
  int64_t page_spacing = 0;
  int64_t preload_count = 0;
  bool invert_tap_zones = false;
  bool auto_mark_read = false;
  bool auto_next_chapter = false;
  std::string background;
  double brightness = 0;
  double contrast = 0;
  std::string color_filter;
  bool hud_auto_hide = false;
  std::string hud_reveal;
  int64_t reading_width = 0;  // CSS pixels; 0 = full width
  bool swipe_only = false;
  bool double_page_offset = false;  // true: first page alone, then (2,3)(4,5)…
  std::string updated_at;

  bool operator==(const MangaReaderSettings&) const = default;
};

// The built-in values, equal to the table's column defaults.
MangaReaderSettings DefaultMangaReaderSettings();

// Calls f(storedName, jsonKey, field) for every setting (not the series id
// nor the update time), in the record's order. storedName is the key in
// "reader_defaults", jsonKey the API's.
template <class S, class F>
void VisitReaderSettings(S& s, F&& f) {
  f("ReadingMode", "reading_mode", s.reading_mode);
  f("DoublePage", "double_page", s.double_page);
  f("FitMode", "fit_mode", s.fit_mode);
  f("ZoomLevel", "zoom_level", s.zoom_level);
  f("PageSpacing", "page_spacing", s.page_spacing);
  f("PreloadCount", "preload_count", s.preload_count);
  f("InvertTapZones", "invert_tap_zones", s.invert_tap_zones);
  f("AutoMarkRead", "auto_mark_read", s.auto_mark_read);
  f("AutoNextChapter", "auto_next_chapter", s.auto_next_chapter);
  f("Background", "background", s.background);
  f("Brightness", "brightness", s.brightness);
  f("Contrast", "contrast", s.contrast);
  f("ColorFilter", "color_filter", s.color_filter);
  f("HUDAutoHide", "hud_auto_hide", s.hud_auto_hide);
  f("HUDReveal", "hud_reveal", s.hud_reveal);
  f("ReadingWidth", "reading_width", s.reading_width);
  f("SwipeOnly", "swipe_only", s.swipe_only);
  f("DoublePageOffset", "double_page_offset", s.double_page_offset);
}

class MangaReaderSettingsRepository {
 public:
  // settings may be null: Defaults() then gives the built-in values and
  // SetDefaults fails.
  MangaReaderSettingsRepository(std::shared_ptr<database::Db> db, std::shared_ptr<SettingsRepository> settings)
      : db_(std::move(db)), settings_(std::move(settings)) {}

  // The owner defaults; never fails (unreadable or undecodable stored
  // defaults give the built-in values whole).
  MangaReaderSettings Defaults(const util::Context& ctx);
  Result<void> SetDefaults(const util::Context& ctx, MangaReaderSettings s);
  // The series' row, or the owner defaults carrying its id (no row is created).
  Result<MangaReaderSettings> Get(const util::Context& ctx, int64_t manga_id);
  // Replaces every field of the series' row (creating it) and returns it.
  Result<MangaReaderSettings> Upsert(const util::Context& ctx, const MangaReaderSettings& s);
  // Creates the series' row with this reading mode and the column defaults;
  // nothing when the series already has a row.
  Result<void> SetReadingModeIfUnset(const util::Context& ctx, int64_t manga_id, std::string_view reading_mode);

  // The JSON text stored under "reader_defaults" for s.
  static std::string EncodeDefaults(const MangaReaderSettings& s);
  // Built-in values overridden by the keys of text (matched without regard to
  // case); an error when text does not decode into the record.
  static Result<MangaReaderSettings> DecodeDefaults(std::string_view text);

 private:
  std::shared_ptr<database::Db> db_;
  std::shared_ptr<SettingsRepository> settings_;
};

}  // namespace korvel::repository
