/*
 * Keeps reader settings per series in a table, with shared defaults held as one JSON text in the
 * settings repository. Reading a series returns its own row if there is one, else the shared
 * defaults, else the built-in ones. The JSON side walks the fields through VisitReaderSettings, so
 * encoding and decoding agree on names, while the SQL side relies on column positions that must
 * match by hand. Writing a series row ends its dependence on the shared defaults.
 */
#include "repository/reader_settings_repository.hpp"

#include <boost/json.hpp>
#include <cmath>
#include <limits>

#include "database/sqlite.hpp"
#include "repository/common.hpp"
#include "repository/settings_repository.hpp"
#include "util/text.hpp"

namespace korvel::repository {

namespace json = boost::json;

namespace {

// scanSettings reads these columns by position, so a new column needs its index there, and a place
// in kUpsert and in the arguments of Upsert.
constexpr const char* kSelect =
    "SELECT manga_id, reading_mode, double_page, fit_mode, zoom_level, page_spacing, preload_count, "
    "invert_tap_zones, auto_mark_read, auto_next_chapter, background, brightness, contrast, color_filter, "
    "hud_auto_hide, hud_reveal, reading_width, swipe_only, double_page_offset, updated_at "
    "FROM manga_reader_settings WHERE manga_id = ?";

constexpr const char* kUpsert =
    "INSERT INTO manga_reader_settings (manga_id, reading_mode, double_page, fit_mode, zoom_level, page_spacing, "
    "preload_count, invert_tap_zones, auto_mark_read, auto_next_chapter, background, brightness, contrast, "
    "color_filter, hud_auto_hide, hud_reveal, reading_width, swipe_only, double_page_offset, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, " KORVEL_SQL_NOW
    ") "
    "ON CONFLICT(manga_id) DO UPDATE SET reading_mode = excluded.reading_mode, "
    "double_page = excluded.double_page, fit_mode = excluded.fit_mode, zoom_level = excluded.zoom_level, "
    "page_spacing = excluded.page_spacing, preload_count = excluded.preload_count, "
    "invert_tap_zones = excluded.invert_tap_zones, auto_mark_read = excluded.auto_mark_read, "
    "auto_next_chapter = excluded.auto_next_chapter, background = excluded.background, "
    "brightness = excluded.brightness, contrast = excluded.contrast, color_filter = excluded.color_filter, "
    "hud_auto_hide = excluded.hud_auto_hide, hud_reveal = excluded.hud_reveal, "
    "reading_width = excluded.reading_width, swipe_only = excluded.swipe_only, "
    "double_page_offset = excluded.double_page_offset, updated_at = excluded.updated_at";

// Only the id and the mode are given, so the other columns take the table's own defaults, and an
// existing row stays untouched. Once seeded, Get finds a row and no longer asks Defaults.
constexpr const char* kSeedReadingMode =
    "INSERT INTO manga_reader_settings (manga_id, reading_mode) VALUES (?, ?) ON CONFLICT(manga_id) DO NOTHING";

MangaReaderSettings scanSettings(const database::Stmt& s) {
  MangaReaderSettings r;
  r.manga_id = s.Int(0);
  r.reading_mode = s.Text(1);
  r.double_page = s.Int(2) != 0;
  r.fit_mode = s.Text(3);
  r.zoom_level = s.Double(4);
  r.page_spacing = s.Int(5);
  r.preload_count = s.Int(6);
  r.invert_tap_zones = s.Int(7) != 0;
  r.auto_mark_read = s.Int(8) != 0;
  r.auto_next_chapter = s.Int(9) != 0;
  r.background = s.Text(10);
  r.brightness = s.Double(11);
  r.contrast = s.Double(12);
  r.color_filter = s.Text(13);
  r.hud_auto_hide = s.Int(14) != 0;
  r.hud_reveal = s.Text(15);
  r.reading_width = s.Int(16);
  r.swipe_only = s.Int(17) != 0;
  r.double_page_offset = s.Int(18) != 0;
  r.updated_at = s.Text(19);
  return r;
}

// Integral values are written without exponent (1 rather than 1E0).
json::value number(double d) {
  // 1.0 becomes 1 and 1.5 stays a double. The bound lies just under 2^53, about 9.007e15, so the
  // cast is exact; testing finiteness and size first also keeps out values whose cast would be
  // undefined.
  if (std::isfinite(d) && d == std::trunc(d) && std::fabs(d) < 9e15) return static_cast<int64_t>(d);
  return d;
}

// One JSON value into a field, with the strictness of a typed decoder: no
// conversion between kinds, integers must be exact and in range, numbers finite.
// null leaves the field as it is.
Result<void> assign(const json::value& v, std::string& out) {
  if (v.is_null()) return Ok();
  if (!v.is_string()) return Errorf("expected a string");
  out = std::string(v.get_string());
  return Ok();
}
Result<void> assign(const json::value& v, bool& out) {
  if (v.is_null()) return Ok();
  if (!v.is_bool()) return Errorf("expected a boolean");
  out = v.get_bool();
  return Ok();
}
Result<void> assign(const json::value& v, int64_t& out) {
  if (v.is_null()) return Ok();
  // The parser makes a double of 1.0 or 1e0, so both are refused for an integer field, although
  // their value is whole.
  if (v.is_int64()) {
    out = v.get_int64();
    return Ok();
  }
  // Values up to the int64_t maximum are accepted in either integer kind; a larger one is an error
  // rather than wrapping to a negative.
  if (v.is_uint64() && v.get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get_uint64());
    return Ok();
  }
  return Errorf("expected an integer");
}
Result<void> assign(const json::value& v, double& out) {
  if (v.is_null()) return Ok();
  // Integers must be accepted here, because EncodeDefaults writes a zoom of 1.0 as 1.
  if (v.is_int64())
    out = static_cast<double>(v.get_int64());
  else if (v.is_uint64())
    out = static_cast<double>(v.get_uint64());
  else if (v.is_double() && std::isfinite(v.get_double()))
    out = v.get_double();
  else
    return Errorf("expected a number");
  return Ok();
}

}  // namespace

// The last fallback, and the base that DecodeDefaults fills in. Fields not set here, such as
// double_page and swipe_only, keep what the struct gives them.
MangaReaderSettings DefaultMangaReaderSettings() {
  MangaReaderSettings s;
  s.reading_mode = "rtl";
  s.fit_mode = "width";
  s.zoom_level = 1.0;
  s.page_spacing = 8;
  s.preload_count = 3;
  s.auto_mark_read = true;
  s.background = "black";
  s.brightness = 1.0;
  s.contrast = 1.0;
  s.color_filter = "none";
  s.hud_auto_hide = true;
  s.hud_reveal = "tap";
  s.reading_width = 700;
  return s;
}

std::string MangaReaderSettingsRepository::EncodeDefaults(const MangaReaderSettings& s) {
  json::object o;
  // The id and the timestamp are written as fixed 0 and empty text whatever s holds, since
  // defaults belong to no series.
  o["MangaID"] = 0;
  VisitReaderSettings(s, [&](const char* stored, const char*, const auto& field) {
    using T = std::decay_t<decltype(field)>;
    // The type is tested at compile time: only double fields go through number, the others are
    // stored as they are.
    if constexpr (std::is_same_v<T, double>)
      o[stored] = number(field);
    else
      o[stored] = field;
  });
  o["UpdatedAt"] = "";
  return json::serialize(o);
}

Result<MangaReaderSettings> MangaReaderSettingsRepository::DecodeDefaults(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return Errorf("decode reader defaults: {}", ec.message());
  // Starting from the built-in values means that a key that is absent or null keeps its default,
  // so the text {} decodes to the built-in settings.
  MangaReaderSettings s = DefaultMangaReaderSettings();
  if (v.is_null()) return s;
  if (!v.is_object()) return Errorf("decode reader defaults: not an object");
  for (const auto& kv : v.get_object()) {
    std::string_view key = kv.key();
    Result<void> r;
    bool matched = false;
    if (util::EqualFold(key, "MangaID")) {
      matched = true;
      r = assign(kv.value(), s.manga_id);
    } else if (util::EqualFold(key, "UpdatedAt")) {
      matched = true;
      r = assign(kv.value(), s.updated_at);
    } else {
      VisitReaderSettings(s, [&](const char* stored, const char*, auto& field) {
        // Keys match without regard to case, and matched stops at the first field that fits. If
        // two keys differ only in case, both reach the same field and the later non-null value
        // stands. A key that fits no field is ignored, but a value of the wrong kind fails the
        // whole decode.
        if (!matched && util::EqualFold(key, stored)) {
          matched = true;
          r = assign(kv.value(), field);
        }
      });
    }
    if (!r) return Wrap(r.error(), "decode reader defaults: field {}", key);
  }
  // An id in the text is checked for its kind, then dropped.
  s.manga_id = 0;
  return s;
}

// Failures are swallowed: with no settings repository, a failed read, empty text or undecodable
// text, the built-in values are returned, so Get still has an answer for a series without a row.
MangaReaderSettings MangaReaderSettingsRepository::Defaults(const util::Context& ctx) {
  if (!settings_) return DefaultMangaReaderSettings();
  auto text = settings_->GetString(ctx, settings::kReaderDefaults, "");
  if (!text || text->empty()) return DefaultMangaReaderSettings();
  auto decoded = DecodeDefaults(*text);
  if (!decoded) return DefaultMangaReaderSettings();
  return std::move(*decoded);
}

Result<void> MangaReaderSettingsRepository::SetDefaults(const util::Context& ctx, MangaReaderSettings s) {
  // Unlike Defaults, this reports the missing repository, as a write has nothing to fall back on.
  if (!settings_) return Errorf("reader defaults: no settings repository configured");
  s.manga_id = 0;
  s.updated_at.clear();
  return settings_->SetString(ctx, settings::kReaderDefaults, EncodeDefaults(s));
}

Result<MangaReaderSettings> MangaReaderSettingsRepository::Get(const util::Context& ctx, int64_t manga_id) {
  {
    // The scope ends the read connection before Defaults calls the settings repository.
    auto c = db_->Read();
    auto st = TRY_WRAP(c.Prepare(kSelect), "get reader settings for manga {}", manga_id);
    st.Bind(1, manga_id);
    if (TRY_WRAP(st.Step(), "get reader settings for manga {}", manga_id)) return scanSettings(st);
  }
  MangaReaderSettings d = Defaults(ctx);
  // The merged result is not stored, so a series without a row keeps following later changes to
  // the shared defaults.
  d.manga_id = manga_id;
  return d;
}

Result<MangaReaderSettings> MangaReaderSettingsRepository::Upsert(const util::Context& ctx,
                                                                  const MangaReaderSettings& s) {
  {
    // The scope gives the write connection back before Get takes a read one; that read returns the
    // updated_at set by the database.
    auto c = db_->Acquire();
    TRY_WRAP(c.Run(kUpsert, s.manga_id, s.reading_mode, s.double_page, s.fit_mode, s.zoom_level, s.page_spacing,
                   s.preload_count, s.invert_tap_zones, s.auto_mark_read, s.auto_next_chapter, s.background,
                   s.brightness, s.contrast, s.color_filter, s.hud_auto_hide, s.hud_reveal, s.reading_width,
                   s.swipe_only, s.double_page_offset),
             "upsert reader settings for manga {}", s.manga_id);
  }
  return Get(ctx, s.manga_id);
}

Result<void> MangaReaderSettingsRepository::SetReadingModeIfUnset(const util::Context& ctx, int64_t manga_id,
                                                                  std::string_view reading_mode) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kSeedReadingMode, manga_id, reading_mode), "seed default reading mode for manga {}", manga_id);
  return Ok();
}

StatementSet statements::ReaderSettings() { return {"reader settings", {kSelect, kUpsert, kSeedReadingMode}}; }

}  // namespace korvel::repository
