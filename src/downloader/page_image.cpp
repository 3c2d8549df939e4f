/*
 * Decides which image format some bytes or a file hold, and names the page file to match.
 * Detection asks the imaging header readers first and falls back on a signature test of at most 32
 * leading bytes. Both ways end in a row of one constant table, whose format is returned. The
 * naming step looks the detected format up in the same table to see whether the URL's extension is
 * one of its aliases.
 */
#include "downloader/page_image.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <cctype>
#include <cerrno>

#include <fmt/format.h>

#include "imaging/header_size.hpp"

namespace korvel::downloader {

namespace {

struct Known {
  PageFormat format;
  std::array<std::string_view, 4> aliases;  // extensions that name it, lower case
};

// A format name reported by the header readers counts only if it has a row here. Rows with fewer
// than four aliases leave the remaining slots empty.
constexpr Known kFormats[] = {
    {{"jpeg", ".jpg"}, {".jpg", ".jpeg", ".jpe", ".jfif"}},
    {{"png", ".png"}, {".png", ".apng"}},
    {{"gif", ".gif"}, {".gif"}},
    {{"webp", ".webp"}, {".webp"}},
    {{"bmp", ".bmp"}, {".bmp"}},
    {{"tiff", ".tif"}, {".tif", ".tiff"}},
    {{"avif", ".avif"}, {".avif"}},
    {{"heic", ".heic"}, {".heic", ".heif"}},
    {{"jxl", ".jxl"}, {".jxl"}},
    {{"jp2", ".jp2"}, {".jp2", ".j2k", ".jpf"}},
};

const Known* known(std::string_view name) {
  for (const auto& k : kFormats)
    if (k.format.name == name) return &k;
  return nullptr;
}

Error notImage(std::string_view why) { return Errorf("not a valid image: {}", why); }

// The length test comes first because substr throws when the offset lies past the end.
bool at(std::string_view h, size_t off, std::string_view sig) {
  return h.size() >= off + sig.size() && h.substr(off, sig.size()) == sig;
}

// Formats no header reader of ours decodes, told by their signature.
const Known* bySignature(std::string_view h) {
  if (h.size() >= 12 && at(h, 4, "ftyp")) {
    // ISO media: only still-image brands; a video or anything else is no page.
    static constexpr std::string_view kAVIF[] = {"avif", "avis"};
    static constexpr std::string_view kHEIF[] = {"heic", "heix", "heim", "heis", "hevc", "mif1", "msf1"};
    for (auto b : kAVIF)
      if (at(h, 8, b)) return known("avif");
    for (auto b : kHEIF)
      if (at(h, 8, b)) return known("heic");
    return nullptr;
  }
  // The explicit length 12 is needed: the signature starts with a zero byte, so a view built from
  // the bare literal would be empty and match any input.
  if (at(h, 0, "\xFF\x0A") || at(h, 0, std::string_view("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12))) return known("jxl");
  // SVG is a document that may carry scripts: never a page, whatever it is named.
  if (h.find("<svg") != std::string_view::npos || h.find("<?xml") != std::string_view::npos) return nullptr;
  if (at(h, 0, std::string_view("\0\0\0\x0CjP  \x0D\x0A\x87\x0A", 12)) || at(h, 0, "\xFF\x4F\xFF\x51"))
    return known("jp2");
  return nullptr;
}

}  // namespace

Result<PageFormat> DetectPageFormat(std::string_view head) {
  if (head.empty()) return notImage("fichier vide ou illisible");
  if (auto size = imaging::ReadImageSize(head))
    if (const Known* k = known(size->Format)) return k->format;
  if (const Known* k = bySignature(head.substr(0, 32))) return k->format;
  return notImage("format non reconnu");
}

Result<PageFormat> ValidateImage(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return notImage("fichier vide ou illisible");
  // Our header readers first (they read what each format needs, a JPEG's
  // frame header may lie far in), then the signature of the first bytes.
  auto size = imaging::ReadImageSizeFd(fd);
  char head[32];
  ssize_t n = 0;
  if (!size) {
    // Reading at offset 0 does not depend on where the header reader left the file position.
    do n = ::pread(fd, head, sizeof head, 0);
    while (n < 0 && errno == EINTR);
  }
  ::close(fd);
  if (size)
    if (const Known* k = known(size->Format)) return k->format;
  if (n <= 0) return notImage("fichier vide ou illisible");
  if (const Known* k = bySignature(std::string_view(head, static_cast<size_t>(n)))) return k->format;
  return notImage("format non reconnu");
}

std::string URLExtension(std::string_view url) {
  auto sep = url.find_last_of("/\\");
  auto dot = url.rfind('.');
  // A dot before the last separator is not an extension: "a.b/page" has its dot at 1 and its slash
  // at 3, so the result is empty.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  auto ext = url.substr(dot);
  if (ext.size() > 5) return {};
  return std::string(ext);
}

// Index 0 and "x.JPG" give "0001.jpg" for a JPEG but "0001.png" for a PNG. Skipping empty aliases
// keeps a URL without an extension from matching an unused slot, which would leave the file name
// without one.
std::string PageFileName(int index, std::string_view url, const PageFormat& format) {
  std::string ext = URLExtension(url);
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  bool agrees = false;
  if (const Known* k = known(format.name))
    for (auto a : k->aliases)
      if (!a.empty() && a == ext) agrees = true;
  return fmt::format("{:04d}{}", index + 1, agrees ? ext : std::string(format.extension));
}

}  // namespace korvel::downloader
