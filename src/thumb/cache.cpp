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
#include <vips/vips8>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_BMP
#define STBI_NO_STDIO
#include <stb/stb_image.h>

#include "imaging/header_size.hpp"
#include "storage/open_file.hpp"

namespace korvel::thumb {

namespace fs = std::filesystem;
using vips::VImage;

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
  static std::once_flag once;
  std::call_once(once, [] {
    if (VIPS_INIT("korvel") != 0) vips_error_clear();
    // Only the loaders we name below ever run, but keep the risky ones
    // (ImageMagick, PDF, SVG, matrix formats…) out of reach of anything else too.
    vips_block_untrusted_set(TRUE);
    // The operation cache would hand back a stale decode of a file rewritten
    // in place, and holds memory we want bounded.
    vips_cache_set_max(0);
    vips_cache_set_max_mem(0);
    // A damaged cover is an expected case answered by the fallback, not a
    // warning on the console.
    g_log_set_handler(
        "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  });
}

Cache::Cache(std::string dir, int width, int height) : Dir(std::move(dir)), Width(width), Height(height) {
  InitImaging();
}

namespace {

std::string sha256Hex(std::string_view text) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(text.data(), text.size(), md, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(n * 2);
  for (unsigned i = 0; i < n; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 15];
  }
  return out;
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
  std::shared_ptr<const std::string> data;  // the file's bytes; declared first, so it outlives image
  VImage image;
  int full_w = 0;  // source size before any shrink-on-load
  int full_h = 0;
  std::shared_ptr<unsigned char> pixels;  // owns the memory of a BMP decode
};

uint64_t pixelBytes(const VImage& im) {
  return uint64_t(im.width()) * uint64_t(im.height()) * uint64_t(im.bands()) *
         uint64_t(vips_format_sizeof(im.format()));
}

int metaInt(const VImage& im, const char* name) {
  int v = 0;
  if (vips_image_get_typeof(im.get_image(), name) && vips_image_get_int(im.get_image(), name, &v) == 0) return v;
  return 0;
}

// The whole file, read from the checked descriptor (never reopened by name).
Result<std::shared_ptr<const std::string>> readAll(const Cache& c, const storage::RegularFile& file,
                                                   const std::string& source) {
  const uint64_t size = file.Size();
  if (size > c.source_byte_limit) return Errorf("read {}: {} bytes is too large to decode", source, size);
  auto data = std::make_shared<std::string>(size_t(size), '\0');
  size_t got = 0;
  while (got < data->size()) {
    const ssize_t n = ::pread(file.Fd(), data->data() + got, data->size() - got, off_t(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("read {}: {}", source, std::strerror(errno));
    if (n == 0) break;  // shrank meanwhile: decode what is there, the decoder judges
    got += size_t(n);
  }
  data->resize(got);
  return std::shared_ptr<const std::string>(std::move(data));
}

Result<Decoded> decodeBmp(const Cache& c, std::shared_ptr<const std::string> data, const std::string& path) {
  int w = 0, h = 0, comp = 0;
  const auto* p = reinterpret_cast<const stbi_uc*>(data->data());
  if (!stbi_info_from_memory(p, int(data->size()), &w, &h, &comp)) return Errorf("decode {}: not a BMP image", path);
  const int bands = (comp == 2 || comp == 4) ? 4 : 3;
  if (uint64_t(w) * uint64_t(h) * bands > c.whole_decode_limit)
    return Errorf("decode {}: {}x{} BMP is too large", path, w, h);
  stbi_uc* px = stbi_load_from_memory(p, int(data->size()), &w, &h, &comp, bands);
  if (!px) return Errorf("decode {}: {}", path, stbi_failure_reason());
  Decoded d;
  d.pixels.reset(px, [](unsigned char* q) { stbi_image_free(q); });
  d.image = VImage::new_from_memory(px, size_t(w) * h * bands, w, h, bands, VIPS_FORMAT_UCHAR);
  d.full_w = w;
  d.full_h = h;
  return d;
}

// Loaders read from memory the caller keeps alive for as long as the image.
VImage load(Format f, const std::string& data, double shrink) {
  if (f != Format::Jpeg && f != Format::Png && f != Format::Gif && f != Format::Webp && f != Format::Tiff)
    throw vips::VError("unsupported format");
  auto opts = VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL)->set("fail_on", VIPS_FAIL_ON_TRUNCATED);
  VipsBlob* blob = vips_blob_new(nullptr, data.data(), data.size());
  struct Unref {
    VipsBlob* b;
    ~Unref() { vips_area_unref(VIPS_AREA(b)); }
  } unref{blob};
  switch (f) {
    case Format::Jpeg:
      if (shrink > 1) opts->set("shrink", int(shrink));
      return VImage::jpegload_buffer(blob, opts);
    case Format::Png:
      return VImage::pngload_buffer(blob, opts);
    case Format::Gif:
      return VImage::gifload_buffer(blob, opts);
    case Format::Webp:
      if (shrink > 1) opts->set("scale", 1.0 / shrink);
      return VImage::webpload_buffer(blob, opts);
    case Format::Tiff:
      return VImage::tiffload_buffer(blob, opts);
    default:
      break;
  }
  throw vips::VError("unsupported format");  // not reached: checked above
}

// Opens the source lazily (header only), refusing what would need more memory
// than allowed, and reopens it with shrink-on-load when the decoder offers it.
Result<Decoded> open(const Cache& c, const storage::RegularFile& file, const std::string& path) {
  auto data = TRY(readAll(c, file, path));
  const Format f = sniff(std::string_view(*data).substr(0, 16));
  if (f == Format::Unknown) return Errorf("decode {}: unsupported image format", path);
  if (f == Format::Bmp) return decodeBmp(c, std::move(data), path);
  Decoded d;
  d.data = data;
  d.image = load(f, *data, 1);
  d.full_w = d.image.width();
  d.full_h = d.image.height();
  const Rect crop = coverRect({0, 0, d.full_w, d.full_h}, c.Width, c.Height);
  const int outW = std::min(crop.w, c.Width);
  const double factor = outW > 0 ? double(crop.w) / outW : 1;
  int shrink = 1;
  uint64_t whole = 0;  // bytes a decoder holds at once, when it cannot stream
  switch (f) {
    case Format::Jpeg:
      shrink = loadShrink(factor);
      if (metaInt(d.image, "interlaced")) {
        // Progressive: libjpeg keeps every coefficient of the full image.
        const bool sub420 = [&] {
          const char* s = nullptr;
          return vips_image_get_typeof(d.image.get_image(), "jpeg-chroma-subsample") &&
                 vips_image_get_string(d.image.get_image(), "jpeg-chroma-subsample", &s) == 0 && s &&
                 std::strcmp(s, "4:2:0") == 0;
        }();
        whole = uint64_t(d.full_w) * d.full_h * (sub420 ? 3 : 2 * uint64_t(d.image.bands()));
      }
      break;
    case Format::Png:
      if (metaInt(d.image, "interlaced")) whole = pixelBytes(d.image);
      break;
    case Format::Gif:
      whole = uint64_t(d.full_w) * d.full_h * 4;
      break;
    case Format::Webp:
      shrink = loadShrink(factor);
      whole = uint64_t(d.full_w / shrink + 1) * (d.full_h / shrink + 1) * 4;
      break;
    case Format::Tiff:
      whole = pixelBytes(d.image);
      break;  // one strip may be the whole image
    default:
      break;
  }
  if (whole > c.whole_decode_limit)
    return Errorf("decode {}: {}x{} image needs too much memory to decode", path, d.full_w, d.full_h);
  if (shrink > 1) d.image = load(f, *data, shrink);
  return d;
}

VImage exactSize(VImage im, int w, int h) {
  if (im.width() > w || im.height() > h) im = im.extract_area(0, 0, std::min(im.width(), w), std::min(im.height(), h));
  if (im.width() < w || im.height() < h) im = im.embed(0, 0, w, h, VImage::option()->set("extend", VIPS_EXTEND_COPY));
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

std::string vipsMessage(const vips::VError& e) {
  std::string m = e.what();
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  vips_error_clear();
  return m;
}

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
  InitImaging();
  try {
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
    VImage im = d.image;
    const double sx = double(im.width()) / d.full_w, sy = double(im.height()) / d.full_h;
    int cx = int(crop.x * sx), cy = int(crop.y * sy);
    int cw = std::max(1, int(std::lround(crop.w * sx))), ch = std::max(1, int(std::lround(crop.h * sy)));
    cx = std::min(cx, im.width() - 1);
    cy = std::min(cy, im.height() - 1);
    cw = std::min(cw, im.width() - cx);
    ch = std::min(ch, im.height() - cy);
    if (cx != 0 || cy != 0 || cw != im.width() || ch != im.height()) im = im.extract_area(cx, cy, cw, ch);

    // Transparent areas come out black, as premultiplied pixels encoded
    // without their alpha would.
    if (im.has_alpha()) im = im.flatten(VImage::option()->set("background", std::vector<double>{0}));
    if (cw != outW || ch != outH) {
      im = im.resize(double(outW) / cw,
                     VImage::option()->set("vscale", double(outH) / ch)->set("kernel", VIPS_KERNEL_CUBIC));
      im = exactSize(im, outW, outH);
    }
    if (im.interpretation() != VIPS_INTERPRETATION_sRGB) im = im.colourspace(VIPS_INTERPRETATION_sRGB);
    if (im.format() != VIPS_FORMAT_UCHAR) im = im.cast(VIPS_FORMAT_UCHAR);

    vips::VTarget target = vips::VTarget::new_to_descriptor(tmp.fd);
    im.jpegsave_target(target, VImage::option()
                                   ->set("Q", 90)
                                   ->set("strip", true)
                                   ->set("interlace", false)
                                   ->set("subsample_mode", VIPS_FOREIGN_SUBSAMPLE_ON));
    const int fd = tmp.fd;
    tmp.fd = -1;
    if (::close(fd) != 0) return Errorf("close {}: {}", tmp.path, std::strerror(errno));
    if (::rename(tmp.path.c_str(), dest.c_str()) != 0)
      return Errorf("rename {} to {}: {}", tmp.path, dest, std::strerror(errno));
    tmp.path.clear();
    return Ok();
  } catch (const vips::VError& e) {
    return Errorf("thumbnail {}: {}", source, vipsMessage(e));
  }
}

}  // namespace korvel::thumb
