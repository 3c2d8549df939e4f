/*
 * Finds where a tall image made of stacked pages should be cut, and the height to width ratio of
 * those pages. DetectFile has measureFile reduce the pixels to two numbers per row, how uniform
 * the row is and how much it differs from the row above; detectProfile then tries many sets of
 * cuts on that profile and keeps the best scoring one. BMP is decoded whole through stb_image, the
 * other formats are read in strips through imaging. Size limits are tested before any row is read.
 */
#include "pageaspect/detect.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <memory>
#include <optional>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "imaging/header_size.hpp"
#include "imaging/vips.hpp"
#include "storage/open_file.hpp"

namespace korvel::pageaspect {

namespace {

using imaging::Image;

// Height to width range accepted for one page: at 800 pixels wide, about 920 to 1560 high.
constexpr double kLow = 1.15;
constexpr double kHigh = 1.95;
// Bounds the even splits only; the search by period can find more pages.
constexpr int kMaxEvenPages = 16;
constexpr int kStripRows = 64;

// Builds the profile one row at a time, from the luminance of every fourth pixel.
class ProfileBuilder {
 public:
  // Rounds up, so a width of 10 gives 3 samples, at pixels 0, 4 and 8, and the last one stays
  // inside the row. The width must be at least 1, as Row divides by the sample count.
  ProfileBuilder(int w, int h) : samples_((w + 3) / 4), prev_(samples_), cur_(samples_) {
    p_.uniform.reserve(size_t(h));
    p_.edge.reserve(size_t(h));
  }
  // lum(i) gives the luminance (0..1) of sample i of the row.
  template <class F>
  void Row(F&& lum) {
    double sum = 0, sumSq = 0, diff = 0;
    const bool first = p_.uniform.empty();
    for (size_t i = 0; i < samples_; ++i) {
      const double l = lum(i);
      cur_[i] = l;
      sum += l;
      sumSq += l * l;
      if (!first) diff += std::fabs(l - prev_[i]);
    }
    const double n = double(samples_);
    const double mean = sum / n;
    double var = sumSq / n - mean * mean;
    // Rounding can leave a flat row slightly below zero, and the square root would then be NaN.
    if (var < 0) var = 0;
    // A flat row gives 1. A row half black and half white has variance 0.25, so 1 - 2 * 0.5 = 0.
    p_.uniform.push_back(1 - std::min(1.0, 2 * std::sqrt(var)));
    p_.edge.push_back(first ? 0 : diff / n);
    std::swap(prev_, cur_);
  }
  Profile Take() { return std::move(p_); }

 private:
  // Declared before the two buffers because they are sized from it.
  size_t samples_;
  std::vector<double> prev_, cur_;
  Profile p_;
};

// whole is what the decoder must hold at once, 0 when it can stream. The pixel count is computed
// in 64 bits, as the product of two ints can overflow.
Result<void> checkSize(const std::string& path, int w, int h, uint64_t whole, const DecodeLimits& l) {
  if (h > l.max_height || uint64_t(w) * uint64_t(h) > l.max_pixels || whole > l.whole_decode_limit)
    return Errorf("decode {}: {}x{} image is too large to measure", path, w, h);
  return {};
}

Result<Profile> measureBmp(const storage::RegularFile& file, const std::string& path, int& w, int& h,
                           const DecodeLimits& l) {
  if (file.Size() > l.bmp_file_limit) return Errorf("decode {}: {} bytes is too large to decode", path, file.Size());
  std::string data(size_t(file.Size()), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(file.Fd(), data.data() + got, data.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read {}: {}", path, std::strerror(errno));
    // The file may have shrunk since its size was taken; the resize below drops the unread tail.
    if (n == 0) break;
    got += size_t(n);
  }
  data.resize(got);
  const auto* p = reinterpret_cast<const stbi_uc*>(data.data());
  int comp = 0;
  // Reads only the header, so an oversized image is refused before its pixels are allocated.
  if (!stbi_info_from_memory(p, int(data.size()), &w, &h, &comp)) return Errorf("decode {}: not a BMP image", path);
  TRY(checkSize(path, w, h, uint64_t(w) * uint64_t(h) * 3, l));
  // The last argument forces three channels whatever the file holds, which the row stride below
  // relies on.
  std::unique_ptr<stbi_uc, void (*)(void*)> px(stbi_load_from_memory(p, int(data.size()), &w, &h, &comp, 3),
                                               stbi_image_free);
  if (!px) return Errorf("decode {}: {}", path, stbi_failure_reason());
  ProfileBuilder b(w, h);
  for (int y = 0; y < h; ++y) {
    const stbi_uc* row = px.get() + size_t(y) * size_t(w) * 3;
    b.Row([&](size_t i) {
      const stbi_uc* s = row + i * 4 * 3;
      return (0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2]) / 255.0;
    });
  }
  return b.Take();
}

Result<Image> load(std::string_view f, int fd) {
  if (f == "jpeg") return imaging::LoadFile(imaging::Loader::Jpeg, fd);
  if (f == "png") return imaging::LoadFile(imaging::Loader::Png, fd);
  if (f == "gif") return imaging::LoadFile(imaging::Loader::Gif, fd);
  if (f == "webp") return imaging::LoadFile(imaging::Loader::Webp, fd);
  if (f == "tiff") return imaging::LoadFile(imaging::Loader::Tiff, fd);
  return Errorf("unsupported image format");
}

// Bytes a decoder of this format holds at once when it cannot stream.
uint64_t wholeDecodeBytes(std::string_view f, const Image& im) {
  const uint64_t w = uint64_t(im.Width()), h = uint64_t(im.Height());
  if (f == "jpeg" && im.MetaInt("interlaced")) return w * h * 3 * uint64_t(im.Bands());
  if (f == "png" && im.MetaInt("interlaced")) return im.PixelBytes();
  if (f == "gif" || f == "webp") return w * h * 4;
  if (f == "tiff") return im.PixelBytes();  // one strip may be the whole image
  return 0;
}

// T must match the image's band format and the image must have three bands, since rows are read as
// packed triples; scale is the largest value of T. Strips go from top to bottom because the
// builder compares each row with the one before.
template <class T>
Result<void> profileRows(const Image& im, double scale, ProfileBuilder& b) {
  const int h = im.Height();
  imaging::Region reg = TRY(imaging::Region::Of(im));
  for (int top = 0; top < h; top += kStripRows) {
    // The last strip is shorter: 150 rows are read as 64, 64 and 22.
    const int rows = std::min(kStripRows, h - top);
    TRY(reg.Prepare(top, rows));
    for (int y = top; y < top + rows; ++y) {
      const T* row = reinterpret_cast<const T*>(reg.Row(y));
      b.Row([&](size_t i) {
        const T* s = row + i * 4 * 3;
        return (0.299 * s[0] + 0.587 * s[1] + 0.114 * s[2]) / scale;
      });
    }
  }
  return Ok();
}

bool plausible(double ratio) { return ratio >= kLow && ratio <= kHigh; }

// Cuts must be in ascending order. The sections above the first cut and below the last are tested
// too: with w 100 and h 300, a cut at 150 passes (1.5 and 1.5), one at 100 fails (1.0).
bool sectionsPlausible(const std::vector<int>& cuts, int w, int h) {
  int from = 0;
  for (int c : cuts) {
    if (!plausible(double(c - from) / w)) return false;
    from = c;
  }
  return plausible(double(h - from) / w);
}

}  // namespace

double Median(std::vector<double> values) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3.
  return values[values.size() / 2];
}

std::vector<std::string> Spread(const std::vector<std::string>& all, size_t n) {
  if (all.size() <= n) return all;
  std::vector<std::string> out;
  // Ten names with n = 3 give indices 0, 3 and 6: the first is kept, the last is not.
  for (size_t j = 0; j < n; ++j) out.push_back(all[all.size() * j / n]);
  return out;
}

Result<Profile> measureFile(const storage::RegularFile& file, const std::string& path, int& w, int& h,
                            std::string& format, const DecodeLimits& l) {
  char head[16] = {};
  // pread leaves the descriptor's offset alone, so the loader gets it as it was opened.
  const ssize_t n = ::pread(file.Fd(), head, sizeof head, 0);
  if (n < 0) return Errorf("read {}: {}", path, std::strerror(errno));
  format = std::string(imaging::SniffImageFormat(std::string_view(head, size_t(n))));
  if (format == "bmp") return measureBmp(file, path, w, h, l);
  if (format != "jpeg" && format != "png" && format != "gif" && format != "webp" && format != "tiff")
    return Errorf("decode {}: unsupported image format", path);
  // Kept apart from the other errors because its message already has the "decode" prefix and the
  // path, which the Wrap below would add again.
  std::optional<Error> tooLarge;
  auto measured = [&]() -> Result<Profile> {
    Image im = TRY(load(format, file.Fd()));
    w = im.Width();
    h = im.Height();
    if (auto fits = checkSize(path, w, h, wholeDecodeBytes(format, im), l); !fits) {
      tooLarge = fits.error();  // already names the file
      return Profile{};
    }
    // The empty profile makes detectProfile return without cuts, and the builder never sees a zero
    // width.
    if (w < 1 || h < 1) return Profile{};
    if (im.HasAlpha()) im = TRY(im.Flatten());
    ProfileBuilder b(w, h);
    using imaging::BandFormat;
    using imaging::Interpretation;
    // Deeper images go through 16 bits instead of 8, so small differences between rows are not
    // rounded away.
    if (im.Format() == int(BandFormat::UChar) || im.Format() == int(BandFormat::Char)) {
      if (im.Interpretation() != int(Interpretation::sRGB) || im.Bands() != 3)
        im = TRY(im.Colourspace(Interpretation::sRGB));
      if (im.Format() != int(BandFormat::UChar)) im = TRY(im.Cast(BandFormat::UChar));
      TRY(profileRows<uint8_t>(im, 255.0, b));
    } else {
      im = TRY(im.Colourspace(Interpretation::RGB16));
      if (im.Format() != int(BandFormat::UShort)) im = TRY(im.Cast(BandFormat::UShort));
      TRY(profileRows<uint16_t>(im, 65535.0, b));
    }
    return b.Take();
  };
  auto p = measured();
  if (tooLarge) return *tooLarge;
  if (!p) return Wrap(p.error(), "decode {}", path);
  return p;
}

// forced is the expected page ratio, or 0 to search the whole plausible range.
Detection detectProfile(const Profile& p, int w, int h, double forced) {
  Detection d;
  d.Width = w;
  d.Height = h;
  if (w <= 0 || h <= 1 || p.uniform.size() < size_t(h) || p.edge.size() < size_t(h)) return d;
  auto score = [&](int y) { return 2 * p.edge[size_t(y)] + p.uniform[size_t(y)]; };
  double base = 0;
  // Row 0 is left out: it has no row above and can never be a cut.
  for (int y = 1; y < h; ++y) base += score(y);
  base /= double(h - 1);
  if (base <= 0) return d;
  const double ratio = double(h) / w;

  double best = -1;
  std::vector<int> bestCuts;
  auto consider = [&](const std::vector<int>& cuts) {
    double s = 0;
    for (int c : cuts) s += score(c);
    // The mean keeps a larger number of cuts from winning by itself. Dividing by base makes 1 the
    // score of an average row.
    s = s / double(cuts.size()) / base;
    // On a tie the earlier candidate stays, so an even split wins over an equal periodic one.
    if (s > best) {
      best = s;
      bestCuts = cuts;
    }
  };

  std::vector<int> cuts;
  if (forced == 0) {
    // With w 800 and h 3600 the ratio is 4.5: n = 2 gives 2.25 and n = 4 gives 1.125, both
    // refused, while n = 3 gives 1.5 and cuts at 1200 and 2400.
    for (int n = 2; n <= kMaxEvenPages; ++n) {
      if (!plausible(ratio / n)) continue;
      cuts.clear();
      for (int i = 1; i < n; ++i) cuts.push_back(int(int64_t(h) * i / n));
      consider(cuts);
    }
  }

  // A forced ratio is allowed 3% either way: 1.5 searches 1.455 to 1.545.
  const double lo = forced > 0 ? 0.97 * forced : kLow;
  const double hi = forced > 0 ? 1.03 * forced : kHigh;
  const double periodStep = std::max(1.0, double(w) / 400);
  for (double period = lo * w; period <= hi * w; period += periodStep) {
    // Steps grow with the image to bound the work: at w 800 the period moves by 2 rows, and a
    // period of 1200 tries an offset every 10.
    const double offsetStep = std::max(1.0, period / 120);
    for (double o = 0; o < period; o += offsetStep) {
      cuts.clear();
      for (int k = 0; o + k * period < double(h - 1); ++k) {
        const int c = int(std::round(o + k * period));
        if (c > 0) cuts.push_back(c);
      }
      // The offset can leave a short first or last section; each one must still lie within kLow
      // and kHigh, also when a ratio is forced.
      if (cuts.empty() || !sectionsPlausible(cuts, w, h)) continue;
      consider(cuts);
    }
  }

  if (bestCuts.empty()) return d;
  d.Pages = int(bestCuts.size()) + 1;
  // An average over the whole height, not the winning period: 3600 / 3 / 800 = 1.5.
  d.PageAspect = double(h) / d.Pages / w;
  d.Score = best;
  d.Cuts = std::move(bestCuts);
  return d;
}

Result<Detection> DetectWith(const std::string& path, double forced, const DecodeLimits& limits) {
  const storage::RegularFile file = TRY(storage::OpenRegular(path));
  return DetectFile(file, path, forced, limits);
}

Result<Detection> DetectFile(const storage::RegularFile& file, const std::string& path, double forced,
                             const DecodeLimits& limits) {
  int w = 0, h = 0;
  std::string format;
  const Profile p = TRY(measureFile(file, path, w, h, format, limits));
  Detection d = detectProfile(p, w, h, forced);
  // The format is reported only along with a result; without cuts it keeps its default.
  if (d.Pages > 0) d.Format = format;
  return d;
}

}  // namespace korvel::pageaspect
