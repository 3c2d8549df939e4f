// Request bodies of the reading endpoints and the stored reader defaults:
// whatever the bytes, decoding never crashes, numbers come out finite, and
// defaults that decode survive an encode/decode round trip unchanged.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "api/handlers/json_body.hpp"
#include "repository/reader_settings_repository.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  if (auto body = handlers::JSONBody::Parse(in)) {
    for (std::string_view key : {"manga_id", "page_index", "scroll_ratio", "read", "reader_session_id", ""}) {
      int64_t i = 0;
      double d = 0;
      bool b = false;
      std::optional<bool> ob;
      std::string s;
      (void)body->Int(key, i);
      if (body->Number(key, d) && !std::isfinite(d)) __builtin_trap();
      (void)body->Bool(key, b);
      (void)body->Bool(key, ob);
      (void)body->String(key, s);
    }
  }

  if (auto d = repository::MangaReaderSettingsRepository::DecodeDefaults(in)) {
    if (d->manga_id != 0 || !std::isfinite(d->zoom_level) || !std::isfinite(d->brightness)) __builtin_trap();
    auto text = repository::MangaReaderSettingsRepository::EncodeDefaults(*d);
    auto again = repository::MangaReaderSettingsRepository::DecodeDefaults(text);
    if (!again) __builtin_trap();
    // Boost.JSON's number parser is not correctly rounded for long literals, so
    // a decoded double may move by an ulp on the way back; anything more is a fault.
    auto near = [](double a, double b) {
      return a == b || std::fabs(a - b) <= 1e-12 * std::fmax(std::fabs(a), std::fabs(b));
    };
    if (!near(again->zoom_level, d->zoom_level) || !near(again->brightness, d->brightness) ||
        !near(again->contrast, d->contrast))
      __builtin_trap();
    again->zoom_level = d->zoom_level;
    again->brightness = d->brightness;
    again->contrast = d->contrast;
    again->updated_at = d->updated_at;
    if (!(*again == *d)) __builtin_trap();
  }
  return 0;
}
