// The image check of downloaded pages on arbitrary bytes, and page file names
// from arbitrary URLs: never crash; an accepted page has a known format; a
// file name is digits and a short extension, never a path.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "downloader/page_image.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // The first byte splits the input into a URL and the page's bytes.
  size_t cut = size ? std::min<size_t>(data[0], size - 1) + 1 : 0;
  std::string_view url = in.substr(size ? 1 : 0, cut ? cut - 1 : 0);
  std::string_view body = in.substr(cut);

  auto format = korvel::downloader::DetectPageFormat(body);
  if (!format) return 0;
  static constexpr std::string_view kKnown[] = {"jpeg", "png",  "gif",  "webp", "bmp",
                                                "tiff", "avif", "heic", "jxl",  "jp2"};
  bool known = false;
  for (auto k : kKnown) known = known || k == format->name;
  if (!known) std::abort();
  std::string name = korvel::downloader::PageFileName(static_cast<int>(size % 5000), url, *format);
  auto dot = name.find('.');
  if (dot < 4 || dot == std::string::npos || name.size() - dot > 5) std::abort();
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (i < dot && (c < '0' || c > '9')) std::abort();
    if (i > dot && !((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) std::abort();
  }
  return 0;
}
