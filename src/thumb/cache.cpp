#include "thumb/cache.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>

#include <openssl/evp.h>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "imaging/header_size.hpp"
#include "imaging/vips.hpp"
#include "storage/open_file.hpp"
#include "util/text.hpp"

namespace korvel::thumb {

namespace fs = std::filesystem;

Rect coverRect(Rect b, int w, int h) {
  const int sw = b.w, sh = b.h;
  if (sw <= 0 || sh <= 0 || w <= 0 || h <= 0) return b;
  const int64_t wantH = int64_t(sw) * h / w;
  if (sh >= wantH) return Rect{b.x, b.y, sw, int(wantH)};
  const int64_t wantW = int64_t(sh) * w / h;
  const int off = int((sw - wantW) / 2);
  return Rect{b.x + off, b.y, int(wantW), sh};
}

void InitImaging() {
  // Tests and tools call this first; a missing library shows in each thumbnail's error.
  (void)imaging::StartVips();
}

// libvips is loaded by the first thumbnail made, not here: the server builds
// its cache at start-up and may never need to decode a cover.
Cache::Cache(std::string dir, int width, int height) : Dir(std::move(dir)), Width(width), Height(height) {}

namespace {

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  return util::HexLower(md, n);
}

enum class Format { Unknown, Jpeg, Png, Gif, Webp, Tiff, Bmp };

// Decoders are chosen from the file's first bytes, never from its name.
Format sniff(std::string_view head) {
  const std::string_view f = imaging::SniffImageFormat(head);
  if (f == "jpeg") return Format::Jpeg;
  if (f == "png") return Format::Png;
  if (f == "gif") return Format::Gif;
  if (f == "webp") return Format::Webp;
  if (f == "tiff") return Format::Tiff;
  if (f == "bmp") return Format::Bmp;
  return Format::Unknown;
}

// Shrink-on-load leaves at least a factor of two to the final cubic resize,
// so the block shrink never decides the look of the thumbnail.
int loadShrink(double factor) {
  if (factor >= 16) return 8;
  if (factor >= 8) return 4;
  if (factor >= 4) return 2;
  return 1;
}

struct Decoded {
  std::shared_ptr<unsigned char> pixels;  // owns the memory of a BMP decode; declared first, so it outlives image
  imaging::Image image;
  int full_w = 0;  // source size before any shrink-on-load
  int full_h = 0;
};

// BMP goes through stb, which decodes from memory: the file is read whole.
Result<std::string> readAll(const Cache& c, const storage::RegularFile& file, const std::string& source) {
  const uint64_t size = file.Size();
  if (size > c.source_byte_limit) return Errorf("read {}: {} bytes is too large to decode", source, size);
  std::string data(size_t(size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    const ssize_t n = ::pread(file.Fd(), data.data() + got, data.size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read {}: {}", source, std::strerror(errno));
    if (n == 0) break;  // shrank meanwhile: decode what is there, the decoder judges
    got += size_t(n);
  }
  data.resize(got);
  return data;
}

Result<Decoded> decodeBmp(const Cache& c, const storage::RegularFile& file, const std::string& path) {
  const std::string data = TRY(readAll(c, file, path));
  int w = 0, h = 0, comp = 0;
  const auto* p = reinterpret_cast<const stbi_uc*>(data.data());
  if (!stbi_info_from_memory(p, int(data.size()), &w, &h, &comp)) return Errorf("decode {}: not a BMP image", path);
  const int bands = (comp == 2 || comp == 4) ? 4 : 3;
  if (uint64_t(w) * uint64_t(h) > c.max_decoded_pixels || uint64_t(w) * uint64_t(h) * bands > c.whole_decode_limit)
    return Errorf("decode {}: {}x{} BMP is too large", path, w, h);
  stbi_uc* px = stbi_load_from_memory(p, int(data.size()), &w, &h, &comp, bands);
  if (!px) return Errorf("decode {}: {}", path, stbi_failure_reason());
  Decoded d;
  d.pixels.reset(px, [](unsigned char* q) { stbi_image_free(q); });
  d.image = TRY(imaging::FromMemory(px, size_t(w) * h * bands, w, h, bands));
  d.full_w = w;
  d.full_h = h;
  return d;
}

// Opens the source lazily (header only), refusing what would need more memory
// or time than allowed, and reopens it with shrink-on-load when the decoder
// offers it. Decoders read the checked descriptor, never the path, and only
// what they need: a huge cover is never held whole in memory.
Result<Decoded> open(const Cache& c, const storage::RegularFile& file, const std::string& path) {
  char head[16] = {};
  const ssize_t n = ::pread(file.Fd(), head, sizeof head, 0);
  if (n < 0) return Errorf("read {}: {}", path, std::strerror(errno));
  const Format f = sniff(std::string_view(head, size_t(n)));
  if (f == Format::Unknown) return Errorf("decode {}: unsupported image format", path);
  if (f == Format::Bmp) return decodeBmp(c, file, path);
  imaging::Loader loader = imaging::Loader::Jpeg;
  switch (f) {
    case Format::Png: loader = imaging::Loader::Png; break;
    case Format::Gif: loader = imaging::Loader::Gif; break;
    case Format::Webp: loader = imaging::Loader::Webp; break;
    case Format::Tiff: loader = imaging::Loader::Tiff; break;
    default: break;
  }
  Decoded d;
  auto header = imaging::LoadFile(loader, file.Fd());
  if (!header) return Wrap(header.error(), "decode {}", path);
  d.image = std::move(*header);
  d.full_w = d.image.Width();
  d.full_h = d.image.Height();
  const Rect crop = coverRect({0, 0, d.full_w, d.full_h}, c.Width, c.Height);
  const int outW = std::min(crop.w, c.Width);
  const double factor = outW > 0 ? double(crop.w) / outW : 1;
  int shrink = 1;
  uint64_t whole = 0;  // bytes a decoder holds at once, when it cannot stream
  switch (f) {
    case Format::Jpeg:
      shrink = loadShrink(factor);
      if (d.image.MetaInt("interlaced")) {
        // Progressive: libjpeg keeps every coefficient of the full image.
        const bool sub420 = d.image.MetaString("jpeg-chroma-subsample") == "4:2:0";
        whole = uint64_t(d.full_w) * d.full_h * (sub420 ? 3 : 2 * uint64_t(d.image.Bands()));
      }
      break;
    case Format::Png:
      if (d.image.MetaInt("interlaced")) whole = d.image.PixelBytes();
      break;
    case Format::Gif:
      whole = uint64_t(d.full_w) * d.full_h * 4;
      break;
    case Format::Webp:
      shrink = loadShrink(factor);
      whole = uint64_t(d.full_w / shrink + 1) * (d.full_h / shrink + 1) * 4;
      break;
    case Format::Tiff:
      whole = d.image.PixelBytes();
      break;  // one strip may be the whole image
    default:
      break;
  }
  if (whole > c.whole_decode_limit)
    return Errorf("decode {}: {}x{} image needs too much memory to decode", path, d.full_w, d.full_h);
  const uint64_t decoded = uint64_t(d.full_w / shrink) * uint64_t(d.full_h / shrink);
  if (decoded > c.max_decoded_pixels)
    return Errorf("decode {}: {}x{} image has too many pixels to decode", path, d.full_w, d.full_h);
  if (shrink > 1) {
    auto shrunk = imaging::LoadFile(loader, file.Fd(), shrink);
    if (!shrunk) return Wrap(shrunk.error(), "decode {}", path);
    d.image = std::move(*shrunk);
  }
  return d;
}

Result<imaging::Image> exactSize(imaging::Image im, int w, int h) {
  if (im.Width() > w || im.Height() > h) im = TRY(im.ExtractArea(0, 0, std::min(im.Width(), w), std::min(im.Height(), h)));
  if (im.Width() < w || im.Height() < h) im = TRY(im.EmbedCopy(w, h));
  return im;
}

struct TempFile {
  std::string path;
  int fd = -1;
  ~TempFile() {
    if (fd >= 0) ::close(fd);
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

Result<std::string> Cache::Key(const std::string& source) const {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return Errorf("stat {}: {}", source, std::strerror(errno));
  return Key(source, st);
}

std::string Cache::Key(const std::string& source, const struct stat& st) const {
  const int64_t mtimeNs = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  const std::string text = fmt::format("{}|{}|{}|{}x{}", source, int64_t(st.st_size), mtimeNs, Width, Height);
  return sha256Hex(text).substr(0, 20);
}

std::string Cache::ETag(std::string_view key) { return fmt::format("\"t{}\"", key); }

Result<std::string> Cache::Path(const std::string& source) const {
  const storage::RegularFile file = TRY(storage::OpenRegular(source));
  return Path(source, file);
}

Result<std::string> Cache::Path(const std::string& source, const storage::RegularFile& file) const {
  const std::string key = Key(source, file.Stat());
  std::string dest = (fs::path(Dir) / (key + ".jpg")).string();
  struct stat st {};
  // Our own file: a link or anything odd put in its place is made again.
  if (::lstat(dest.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return dest;
  TRY(Generate(*this, file, source, dest));
  return dest;
}

Result<void> Generate(const Cache& c, const std::string& source, const std::string& dest) {
  const storage::RegularFile file = TRY(storage::OpenRegular(source));
  return Generate(c, file, source, dest);
}

Result<void> Generate(const Cache& c, const storage::RegularFile& file, const std::string& source,
                      const std::string& dest) {
  auto made = [&]() -> Result<void> {
    TRY(imaging::StartVips());
    Decoded d = TRY(open(c, file, source));
    std::error_code ec;
    fs::create_directories(c.Dir, ec);
    if (ec) return Errorf("create {}: {}", c.Dir, ec.message());
    TempFile tmp;
    std::string tmpl = (fs::path(c.Dir) / "tmp-XXXXXX.jpg").string();
    tmp.fd = ::mkstemps(tmpl.data(), 4);
    if (tmp.fd < 0) return Errorf("create temporary file in {}: {}", c.Dir, std::strerror(errno));
    tmp.path = tmpl;

    const Rect crop = coverRect({0, 0, d.full_w, d.full_h}, c.Width, c.Height);
    const int outW = crop.w < c.Width ? crop.w : c.Width;
    const int outH = crop.w < c.Width ? crop.h : c.Height;

    // Crop in the coordinates of the (maybe shrunk-on-load) image.
    imaging::Image im = d.image;
    const double sx = double(im.Width()) / d.full_w, sy = double(im.Height()) / d.full_h;
    int cx = int(crop.x * sx), cy = int(crop.y * sy);
    int cw = std::max(1, int(std::lround(crop.w * sx))), ch = std::max(1, int(std::lround(crop.h * sy)));
    cx = std::min(cx, im.Width() - 1);
    cy = std::min(cy, im.Height() - 1);
    cw = std::min(cw, im.Width() - cx);
    ch = std::min(ch, im.Height() - cy);
    if (cx != 0 || cy != 0 || cw != im.Width() || ch != im.Height()) im = TRY(im.ExtractArea(cx, cy, cw, ch));

    // Transparent areas come out black, as premultiplied pixels encoded
    // without their alpha would.
    if (im.HasAlpha()) im = TRY(im.Flatten());
    if (cw != outW || ch != outH) {
      im = TRY(im.Resize(double(outW) / cw, double(outH) / ch));
      im = TRY(exactSize(im, outW, outH));
    }
    if (im.Interpretation() != int(imaging::Interpretation::sRGB)) im = TRY(im.Colourspace(imaging::Interpretation::sRGB));
    if (im.Format() != int(imaging::BandFormat::UChar)) im = TRY(im.Cast(imaging::BandFormat::UChar));
    TRY(im.SaveJpeg(tmp.fd, 90));
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) return Errorf("close {}: {}", tmp.path, std::strerror(errno));
    if (::rename(tmp.path.c_str(), dest.c_str()) != 0)
      return Errorf("rename {} to {}: {}", tmp.path, dest, std::strerror(errno));
    tmp.path.clear();
    return Ok();
  };
  auto r = made();
  if (!r) return Wrap(r.error(), "thumbnail {}", source);
  return Ok();
}

}  // namespace korvel::thumb
