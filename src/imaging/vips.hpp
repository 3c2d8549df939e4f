#pragma once
// libvips, loaded on the first image work rather than at start-up: it brings
// glib, gobject and a dozen codec libraries whose pages would otherwise stay
// resident in a server that is mostly idle. Every call into libvips goes
// through the few wrappers below; images are reference counted handles.
#include <cstddef>
#include <cstdint>
#include <string>

#include "util/result.hpp"

struct _VipsImage;
struct _VipsRegion;

namespace korvel::imaging {

// Loads and starts libvips once per process (thread safe): untrusted loaders
// blocked, operation cache off (a cover rewritten in place must be decoded
// again), its warnings silenced. Fails, every time, when the library is missing.
Result<void> StartVips();
// Whether libvips is mapped in this process yet (without loading it).
bool VipsLoaded();

// Numeric values of libvips' band formats and interpretations we name.
enum class BandFormat : int { UChar = 0, Char = 1, UShort = 2 };
enum class Interpretation : int { sRGB = 22, RGB16 = 25 };
enum class Loader { Jpeg, Png, Gif, Webp, Tiff };

class Image {
 public:
  Image() = default;
  explicit Image(_VipsImage* owned) : im_(owned) {}  // takes the reference
  Image(const Image& o);
  Image(Image&& o) noexcept : im_(o.im_) { o.im_ = nullptr; }
  Image& operator=(Image o) noexcept {
    std::swap(im_, o.im_);
    return *this;
  }
  ~Image();

  _VipsImage* get() const { return im_; }
  int Width() const;
  int Height() const;
  int Bands() const;
  int Format() const;  // a BandFormat value, or another of libvips'
  int Interpretation() const;
  bool HasAlpha() const;
  uint64_t PixelBytes() const;  // of the whole image, decoded
  int MetaInt(const char* name) const;  // 0 when the image has no such field
  std::string MetaString(const char* name) const;

  Result<Image> ExtractArea(int x, int y, int w, int h) const;
  Result<Image> Flatten() const;  // onto black
  Result<Image> Resize(double hscale, double vscale) const;  // cubic (Catmull-Rom)
  Result<Image> EmbedCopy(int w, int h) const;  // grown to w × h, edges repeated
  Result<Image> Colourspace(imaging::Interpretation to) const;
  Result<Image> Cast(BandFormat to) const;
  // Baseline JPEG, chroma subsampled, metadata stripped, written to fd.
  Result<void> SaveJpeg(int fd, int quality) const;

 private:
  _VipsImage* im_ = nullptr;
};

// Decodes lazily from an open file (its offset is moved; the caller keeps and
// closes fd), with sequential access and truncated data refused. shrink > 1
// asks the JPEG and WebP decoders for a picture that many times smaller.
Result<Image> LoadFile(Loader loader, int fd, int shrink = 1);
// Wraps 8-bit pixels the caller keeps alive for as long as the image.
Result<Image> FromMemory(const void* pixels, size_t size, int w, int h, int bands);

// Pixels of an image computed a band of rows at a time.
class Region {
 public:
  static Result<Region> Of(const Image& im);
  Region(Region&& o) noexcept : r_(o.r_) { o.r_ = nullptr; }
  Region(const Region&) = delete;
  Region& operator=(const Region&) = delete;
  ~Region();
  Result<void> Prepare(int top, int rows);  // the full width
  const unsigned char* Row(int y) const;  // within the prepared band

 private:
  explicit Region(_VipsRegion* r) : r_(r) {}
  _VipsRegion* r_ = nullptr;
};

}  // namespace korvel::imaging
