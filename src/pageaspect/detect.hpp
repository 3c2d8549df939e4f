#pragma once
// Stacked-page detection: whether an image file holds several real pages
// stacked vertically, and the height of one page as a ratio of the width.
//
// The image is decoded top to bottom in strips (sequential access): only a
// row profile — how uniform each row is and how much it differs from the row
// above, read at every fourth pixel — is kept, never the whole image.
#include <cstdint>
#include <string>
#include <vector>

#include "util/result.hpp"

namespace korvel::storage {
class RegularFile;
}

namespace korvel::pageaspect {

// What one file showed.
struct Detection {
  int Width = 0;
  int Height = 0;
  std::string Format;  // decoder's format name; only for a stacked file
  int Pages = 0;       // 0 when not stacked
  double PageAspect = 0;
  double Score = 0;
  std::vector<int> Cuts;  // rows where one page ends and the next begins
};

// One entry per image row.
struct Profile {
  std::vector<double> uniform;  // 1 for a blank row, near 0 for a busy one
  std::vector<double> edge;     // mean change from the row above (0 for row 0)
};

struct DecodeLimits {
  // Formats whose decoder holds the whole picture (progressive JPEG,
  // interlaced PNG, GIF, WebP, TIFF, BMP) are refused past this many bytes.
  uint64_t whole_decode_limit = 256ull << 20;
  // Every image: past this many pixels or rows it is refused outright.
  uint64_t max_pixels = 1ull << 29;
  int max_height = 1 << 20;
  // BMP files are read whole into memory to be decoded.
  uint64_t bmp_file_limit = 64ull << 20;
};

// Decodes the file at path and detects its pages. forced > 0 looks only for
// pages of about that aspect (±3 %); 0 means none (what the sampler passes).
Result<Detection> DetectWith(const std::string& path, double forced, const DecodeLimits& limits = {});

// The same on a file already opened (and checked) by the caller; name is used in errors.
Result<Detection> DetectFile(const storage::RegularFile& file, const std::string& name, double forced,
                             const DecodeLimits& limits = {});

// The detection on a profile already measured (w × h image).
Detection detectProfile(const Profile& p, int w, int h, double forced);

// Measures the profile of a decoded file; format is set to the decoder's name.
Result<Profile> measureFile(const storage::RegularFile& file, const std::string& path, int& w, int& h,
                            std::string& format, const DecodeLimits& limits = {});

// Sorts a copy and takes the element at count / 2; 0 for an empty list.
double Median(std::vector<double> values);

// At most n entries spread evenly: indexes count × j / n for j = 0 … n − 1.
std::vector<std::string> Spread(const std::vector<std::string>& all, size_t n = 12);

}  // namespace korvel::pageaspect
