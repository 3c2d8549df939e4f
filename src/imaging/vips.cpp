#include "imaging/vips.hpp"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

// Declarations and constants only: every function is called through the table
// below, so linking this file never pulls libvips into the executable.
#include <vips/vips.h>

namespace korvel::imaging {

namespace {

static_assert(int(BandFormat::UChar) == VIPS_FORMAT_UCHAR && int(BandFormat::Char) == VIPS_FORMAT_CHAR &&
              int(BandFormat::UShort) == VIPS_FORMAT_USHORT);
static_assert(int(Interpretation::sRGB) == VIPS_INTERPRETATION_sRGB &&
              int(Interpretation::RGB16) == VIPS_INTERPRETATION_RGB16);

constexpr const char* kLibrary = "libvips.so.42";

#define KORVEL_VIPS_FUNCTIONS(X)                                                                                  \
  X(vips_init)                                                                                                    \
  X(vips_version)                                                                                                 \
  X(vips_block_untrusted_set)                                                                                     \
  X(vips_cache_set_max)                                                                                           \
  X(vips_cache_set_max_mem)                                                                                       \
  X(vips_error_buffer)                                                                                            \
  X(vips_error_clear)                                                                                             \
  X(g_log_set_handler)                                                                                            \
  X(g_object_ref)                                                                                                 \
  X(g_object_unref)                                                                                               \
  X(vips_source_new_from_descriptor)                                                                              \
  X(vips_target_new_to_descriptor)                                                                                \
  X(vips_jpegload_source)                                                                                         \
  X(vips_pngload_source)                                                                                          \
  X(vips_gifload_source)                                                                                          \
  X(vips_webpload_source)                                                                                         \
  X(vips_tiffload_source)                                                                                         \
  X(vips_image_new_from_memory)                                                                                   \
  X(vips_image_get_width)                                                                                         \
  X(vips_image_get_height)                                                                                        \
  X(vips_image_get_bands)                                                                                         \
  X(vips_image_get_format)                                                                                        \
  X(vips_image_get_interpretation)                                                                                \
  X(vips_image_hasalpha)                                                                                          \
  X(vips_format_sizeof)                                                                                           \
  X(vips_image_get_typeof)                                                                                        \
  X(vips_image_get_int)                                                                                           \
  X(vips_image_get_string)                                                                                        \
  X(vips_extract_area)                                                                                            \
  X(vips_flatten)                                                                                                 \
  X(vips_resize)                                                                                                  \
  X(vips_embed)                                                                                                   \
  X(vips_colourspace)                                                                                             \
  X(vips_cast)                                                                                                    \
  X(vips_jpegsave_target)                                                                                         \
  X(vips_region_new)                                                                                              \
  X(vips_region_prepare)

// decltype never odr-uses the declaration: the types come from the headers,
// the addresses from dlsym.
struct Table {
#define KORVEL_VIPS_MEMBER(name) decltype(&::name) name = nullptr;
  KORVEL_VIPS_FUNCTIONS(KORVEL_VIPS_MEMBER)
#undef KORVEL_VIPS_MEMBER
};

struct Loaded {
  Table fn;
  std::string error;  // empty when the table is complete and libvips started
};

std::atomic<bool> loaded{false};

// libvips' start loads every plug-in module of its install (HEIF, JPEG XL,
// ImageMagick, PDF, OpenSlide) with their dozens of libraries, some 6 MB
// resident, though we never use them: it finds them under VIPSHOME when that
// is set, so we point it at a folder that has none. Set before main, while no
// other thread can read the environment; one set by the user is kept.
[[maybe_unused]] const bool noModules = [] {
  ::setenv("VIPSHOME", "/nonexistent/korvel-without-vips-modules", 0);
  return true;
}();

Loaded load() {
  Loaded l;
#ifdef KORVEL_VIPS_LINKED
  // Sanitizer builds link libvips outright (see the imaging CMakeLists).
#define KORVEL_VIPS_RESOLVE(name) l.fn.name = &::name;
  KORVEL_VIPS_FUNCTIONS(KORVEL_VIPS_RESOLVE)
#undef KORVEL_VIPS_RESOLVE
  loaded = true;
#else
  // Never unloaded: glib's type system cannot be torn down.
  void* h = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = ::dlerror();
    l.error = fmt::format("bibliothèque d'images {} introuvable ou inutilisable ({}) : installez libvips 8.14 ou plus récent",
                          kLibrary, e ? e : "raison inconnue");
    return l;
  }
  loaded = true;
#define KORVEL_VIPS_RESOLVE(name)                                                        \
  l.fn.name = reinterpret_cast<decltype(l.fn.name)>(::dlsym(h, #name));                  \
  if (!l.fn.name) {                                                                      \
    l.error = fmt::format("fonction {} absente de la bibliothèque d'images {}", #name, kLibrary); \
    return l;                                                                            \
  }
  KORVEL_VIPS_FUNCTIONS(KORVEL_VIPS_RESOLVE)
#undef KORVEL_VIPS_RESOLVE
#endif
  const Table& f = l.fn;
  // What VIPS_INIT checks: the library's ABI is the one these headers describe.
  if (f.vips_version(3) - f.vips_version(5) != VIPS_LIBRARY_CURRENT - VIPS_LIBRARY_AGE) {
    l.error = fmt::format("bibliothèque d'images {} d'une version incompatible", kLibrary);
    return l;
  }
  if (f.vips_init("korvel") != 0) f.vips_error_clear();
  // Only the loaders we name ever run, but keep the risky ones (ImageMagick,
  // PDF, SVG, matrix formats…) out of reach of anything else too.
  f.vips_block_untrusted_set(TRUE);
  // The operation cache would hand back a stale decode of a file rewritten in
  // place, and holds memory we want bounded.
  f.vips_cache_set_max(0);
  f.vips_cache_set_max_mem(0);
  // A damaged image is an expected case answered by a fallback, not a
  // warning on the console.
  f.g_log_set_handler(
      "VIPS", G_LOG_LEVEL_WARNING, [](const gchar*, GLogLevelFlags, const gchar*, gpointer) {}, nullptr);
  return l;
}

const Loaded& state() {
  static const Loaded l = load();  // initialised once, other threads wait
  return l;
}

// Only reached through an Image or a Region, which exist only once started.
const Table& fn() { return state().fn; }

Error lastError(std::string_view what) {
  std::string m = fn().vips_error_buffer();
  fn().vips_error_clear();
  while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
  if (m.empty()) m = "erreur inconnue";
  return Errorf("{}: {}", what, m);
}

// rc is the call's result, computed before out is read.
Result<Image> wrap(int rc, VipsImage* out, std::string_view what) {
  if (rc != 0 || !out) return lastError(what);
  return Image(out);
}

template <class O>
struct Unref {
  O* o;
  ~Unref() {
    if (o) fn().g_object_unref(o);
  }
};

}  // namespace

Result<void> StartVips() {
  const Loaded& l = state();
  if (!l.error.empty()) return Errorf("{}", l.error);
  return Ok();
}

bool VipsLoaded() { return loaded; }

Image::Image(const Image& o) : im_(o.im_) {
  if (im_) (fn().g_object_ref)(im_);
}

Image::~Image() {
  if (im_) fn().g_object_unref(im_);
}

int Image::Width() const { return fn().vips_image_get_width(im_); }
int Image::Height() const { return fn().vips_image_get_height(im_); }
int Image::Bands() const { return fn().vips_image_get_bands(im_); }
int Image::Format() const { return int(fn().vips_image_get_format(im_)); }
int Image::Interpretation() const { return int(fn().vips_image_get_interpretation(im_)); }
bool Image::HasAlpha() const { return fn().vips_image_hasalpha(im_); }

uint64_t Image::PixelBytes() const {
  return uint64_t(Width()) * uint64_t(Height()) * uint64_t(Bands()) *
         uint64_t(fn().vips_format_sizeof(VipsBandFormat(Format())));
}

int Image::MetaInt(const char* name) const {
  int v = 0;
  if (fn().vips_image_get_typeof(im_, name) && fn().vips_image_get_int(im_, name, &v) == 0) return v;
  return 0;
}

std::string Image::MetaString(const char* name) const {
  const char* s = nullptr;
  if (fn().vips_image_get_typeof(im_, name) && fn().vips_image_get_string(im_, name, &s) == 0 && s) return s;
  return {};
}

Result<Image> Image::ExtractArea(int x, int y, int w, int h) const {
  VipsImage* out = nullptr;
  const int rc = fn().vips_extract_area(im_, &out, x, y, w, h, nullptr);
  return wrap(rc, out, "extract_area");
}

Result<Image> Image::Flatten() const {
  VipsImage* out = nullptr;
  const int rc = fn().vips_flatten(im_, &out, nullptr);
  return wrap(rc, out, "flatten");
}

Result<Image> Image::Resize(double hscale, double vscale) const {
  VipsImage* out = nullptr;
  const int rc = fn().vips_resize(im_, &out, hscale, "vscale", vscale, "kernel", VIPS_KERNEL_CUBIC, nullptr);
  return wrap(rc, out, "resize");
}

Result<Image> Image::EmbedCopy(int w, int h) const {
  VipsImage* out = nullptr;
  const int rc = fn().vips_embed(im_, &out, 0, 0, w, h, "extend", VIPS_EXTEND_COPY, nullptr);
  return wrap(rc, out, "embed");
}

Result<Image> Image::Colourspace(imaging::Interpretation to) const {
  VipsImage* out = nullptr;
  const int rc = fn().vips_colourspace(im_, &out, VipsInterpretation(to), nullptr);
  return wrap(rc, out, "colourspace");
}

Result<Image> Image::Cast(BandFormat to) const {
  VipsImage* out = nullptr;
  const int rc = fn().vips_cast(im_, &out, VipsBandFormat(to), nullptr);
  return wrap(rc, out, "cast");
}

Result<void> Image::SaveJpeg(int fd, int quality) const {
  VipsTarget* target = fn().vips_target_new_to_descriptor(fd);
  if (!target) return lastError("jpegsave");
  Unref<VipsTarget> unref{target};
  if (fn().vips_jpegsave_target(im_, target, "Q", quality, "strip", TRUE, "interlace", FALSE, "subsample_mode",
                                VIPS_FOREIGN_SUBSAMPLE_ON, nullptr) != 0)
    return lastError("jpegsave");
  return Ok();
}

Result<Image> LoadFile(Loader loader, int fd, int shrink) {
  TRY(StartVips());
  // The source reads from the descriptor's offset: a second load of the same
  // file starts over.
  if (::lseek(fd, 0, SEEK_SET) < 0) return Errorf("seek: {}", std::strerror(errno));
  VipsSource* src = fn().vips_source_new_from_descriptor(fd);
  if (!src) return lastError("open");
  Unref<VipsSource> unref{src};
  VipsImage* out = nullptr;
  const auto access = VIPS_ACCESS_SEQUENTIAL;
  const auto failOn = VIPS_FAIL_ON_TRUNCATED;
  int rc = -1;
  switch (loader) {
    case Loader::Jpeg:
      rc = fn().vips_jpegload_source(src, &out, "access", access, "fail_on", failOn, "shrink", shrink, nullptr);
      return wrap(rc, out, "jpegload");
    case Loader::Png:
      rc = fn().vips_pngload_source(src, &out, "access", access, "fail_on", failOn, nullptr);
      return wrap(rc, out, "pngload");
    case Loader::Gif:
      rc = fn().vips_gifload_source(src, &out, "access", access, "fail_on", failOn, nullptr);
      return wrap(rc, out, "gifload");
    case Loader::Webp:
      rc = fn().vips_webpload_source(src, &out, "access", access, "fail_on", failOn, "scale", 1.0 / shrink, nullptr);
      return wrap(rc, out, "webpload");
    case Loader::Tiff:
      rc = fn().vips_tiffload_source(src, &out, "access", access, "fail_on", failOn, nullptr);
      return wrap(rc, out, "tiffload");
  }
  return Errorf("format d'image non pris en charge");
}

Result<Image> FromMemory(const void* pixels, size_t size, int w, int h, int bands) {
  TRY(StartVips());
  VipsImage* im = fn().vips_image_new_from_memory(pixels, size, w, h, bands, VIPS_FORMAT_UCHAR);
  if (!im) return lastError("new_from_memory");
  return Image(im);
}

Result<Region> Region::Of(const Image& im) {
  VipsRegion* r = fn().vips_region_new(im.get());
  if (!r) return lastError("region");
  return Region(r);
}

Region::~Region() {
  if (r_) fn().g_object_unref(r_);
}

Result<void> Region::Prepare(int top, int rows) {
  VipsRect rect{0, top, r_->im->Xsize, rows};
  if (fn().vips_region_prepare(r_, &rect) != 0) return lastError("region_prepare");
  return Ok();
}

const unsigned char* Region::Row(int y) const {
  return r_->data + size_t(y - r_->valid.top) * size_t(r_->bpl);
}

}  // namespace korvel::imaging
