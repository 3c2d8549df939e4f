/*
 * Reads and saves reader settings, both the defaults and those of a single series. Incoming bodies
 * pass through one routine that decodes, checks and normalises them before anything is stored.
 * Decoding and encoding both walk the fields with the repository's visitor, so the two directions
 * share one set of keys. Saved settings are answered from what the repository returns, not from
 * the body.
 */
#include "api/handlers/reader_settings_handler.hpp"

#include <algorithm>
#include <array>
#include <boost/json.hpp>
#include <string_view>
#include <type_traits>

#include "api/handlers/common.hpp"
#include "api/handlers/json_body.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "repository/reader_settings_repository.hpp"

namespace korvel::handlers {

using httpx::Problem;

namespace json = boost::json;

namespace {

// Values must match one of these exactly, including case. The empty string is in none of the five
// lists, so a body that leaves out one of these keys is refused.
constexpr std::array<std::string_view, 3> validReadingModes{"rtl", "ltr", "vertical"};
constexpr std::array<std::string_view, 4> validFitModes{"width", "height", "original", "zoom"};
constexpr std::array<std::string_view, 3> validBackgrounds{"black", "gray", "white"};
constexpr std::array<std::string_view, 3> validColorFilters{"none", "sepia", "warm"};
constexpr std::array<std::string_view, 2> validHUDReveals{"tap", "double-tap"};

constexpr int64_t kMinReadingWidth = 400;
constexpr int64_t kMaxReadingWidth = 2400;

// The visitor supplies each field with its JSON key, and the field's type picks the conversion:
// doubles go through JSONNumber, the rest are assigned directly.
json::object readerSettingsDTO(const repository::MangaReaderSettings& s) {
  json::object o;
  repository::VisitReaderSettings(s, [&](const char*, const char* key, const auto& field) {
    using T = std::decay_t<decltype(field)>;
    if constexpr (std::is_same_v<T, double>)
      o[key] = JSONNumber(field);
    else
      o[key] = field;
  });
  return o;
}

// Decodes, validates and normalises a settings body; the error answer otherwise.
tl::expected<repository::MangaReaderSettings, http::Response> readBody(const http::Request& r) {
  repository::MangaReaderSettings s{};  // keys not sent stay at the zero value
  auto body = JSONBody::Parse(r.body);
  bool ok = body.has_value();
  if (ok) {
    // The field's type selects the decoder, with anything but string, bool and double read as an
    // integer. Each call stands before "&& ok", so a later success cannot hide an earlier failure.
    repository::VisitReaderSettings(s, [&](const char*, const char* key, auto& field) {
      using T = std::decay_t<decltype(field)>;
      if constexpr (std::is_same_v<T, std::string>)
        ok = body->String(key, field) && ok;
      else if constexpr (std::is_same_v<T, bool>)
        ok = body->Bool(key, field) && ok;
      else if constexpr (std::is_same_v<T, double>)
        ok = body->Number(key, field) && ok;
      else
        ok = body->Int(key, field) && ok;
    });
  }
  // Must come before the value checks, since a failed decode can leave fields at their zero values
  // and would be reported as a value not allowed.
  if (!ok) return tl::make_unexpected(httpx::Answer(Problem::InvalidBody));

  auto allowed = [](const auto& set, const std::string& v) {
    return std::find(set.begin(), set.end(), v) != set.end();
  };
  if (!allowed(validReadingModes, s.reading_mode) || !allowed(validFitModes, s.fit_mode) ||
      !allowed(validBackgrounds, s.background) || !allowed(validColorFilters, s.color_filter) ||
      !allowed(validHUDReveals, s.hud_reveal))
    return tl::make_unexpected(httpx::Answer(Problem::ValueNotAllowed));
  // Zero is kept as it is, outside the range; other widths are pulled to the nearest bound, so 100
  // becomes 400 and 5000 becomes 2400.
  if (s.reading_width != 0) s.reading_width = std::clamp(s.reading_width, kMinReadingWidth, kMaxReadingWidth);
  return s;
}

}  // namespace

ReaderSettingsHandler::ReaderSettingsHandler(std::shared_ptr<repository::MangaReaderSettingsRepository> settings,
                                             std::shared_ptr<util::Logger> log)
    : settings_(std::move(settings)), log_(log ? std::move(log) : util::Logger::Discard()) {}

http::Response ReaderSettingsHandler::GetDefaults(http::Request& r) {
  return httpx::WriteJSON(200, readerSettingsDTO(settings_->Defaults(r.ctx)));
}

http::Response ReaderSettingsHandler::UpdateDefaults(http::Request& r) {
  auto s = readBody(r);
  if (!s) return s.error();
  if (auto w = settings_->SetDefaults(r.ctx, *s); !w)
    return httpx::Fail(r, *log_, w.error(), Problem::ReaderDefaultsSaveFailed);
  // Read again after saving, so the client sees the defaults as the repository now reports them.
  return httpx::WriteJSON(200, readerSettingsDTO(settings_->Defaults(r.ctx)));
}

http::Response ReaderSettingsHandler::Get(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto s = settings_->Get(r.ctx, *id);
  if (!s) return httpx::Fail(r, *log_, s.error(), Problem::ReaderSettingsReadFailed);
  return httpx::WriteJSON(200, readerSettingsDTO(*s));
}

http::Response ReaderSettingsHandler::Update(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  auto s = readBody(r);
  if (!s) return s.error();
  // Set after decoding, so the series in the path decides which row is written whatever the body
  // holds.
  s->manga_id = *id;
  auto stored = settings_->Upsert(r.ctx, *s);
  if (!stored) return httpx::Fail(r, *log_, stored.error(), Problem::ReaderSettingsSaveFailed);
  return httpx::WriteJSON(200, readerSettingsDTO(*stored));
}

}  // namespace korvel::handlers
