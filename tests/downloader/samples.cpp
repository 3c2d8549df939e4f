/*
 * Encodes a small libvips gradient in memory for the given suffix, starting the library once, on
 * first use.
 */
#include "samples.hpp"

#include <vips/vips8>

#include <mutex>
#include <stdexcept>

namespace korvel::testing {

std::string SampleImage(std::string_view suffix, int width, int height) {
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("test_downloader") != 0) throw std::runtime_error("vips init failed");
  });
  auto img = vips::VImage::xyz(width, height).extract_band(0).cast(VIPS_FORMAT_UCHAR);
  img = img.bandjoin(std::vector<vips::VImage>{img, img});
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(std::string(suffix).c_str(), &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  // libvips allocated the buffer, so it is freed with g_free once out holds a copy.
  g_free(buf);
  return out;
}

}  // namespace korvel::testing
