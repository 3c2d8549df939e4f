#pragma once
// Real image files of each format a source may serve, made with libvips.
#include <string>
#include <string_view>

namespace korvel::testing {

// A small image encoded by libvips for the suffix (".jpg", ".png", ".webp",
// ".gif", ".tif"); width and height pick its size.
std::string SampleImage(std::string_view suffix, int width = 24, int height = 36);

}  // namespace korvel::testing
