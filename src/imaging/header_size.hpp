#pragma once
// Width and height read from an image's header only, with the format chosen
// by content (JPEG, PNG/APNG, GIF, WebP, BMP, TIFF). Reads a few bytes at
// known offsets and never trusts a length field: truncated or hostile input
// gives nullopt, never a large read or allocation.
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::imaging {

struct ImageSize {
  int Width = 0;
  int Height = 0;
  std::string_view Format;  // "jpeg", "png", "gif", "webp", "bmp", "tiff"
};

// Random access to the bytes of an image.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  // Copies up to n bytes from offset into buf; returns how many were copied
  // (fewer only at the end of the data or on an error).
  virtual size_t ReadAt(uint64_t offset, void* buf, size_t n) = 0;
};

// Bytes read by the first access; every format but JPEG and TIFF is decided
// within them, and most JPEGs too.
inline constexpr size_t kHeadBytes = 4096;

std::optional<ImageSize> ReadImageSize(ByteSource& src);
std::optional<ImageSize> ReadImageSize(std::string_view data);
// nullopt as well when the file cannot be opened or is not a regular file
// (a FIFO named like an image never blocks the read).
std::optional<ImageSize> ReadImageSizeFile(const std::string& path);
// From an open file descriptor (read with pread; the caller keeps and closes it).
// Reads stop at size when the caller knows it (from fstat): a file shorter than
// the head block then costs one read, and a FIFO or a device none.
std::optional<ImageSize> ReadImageSizeFd(int fd, uint64_t size = std::numeric_limits<uint64_t>::max());

// The image format a file's first bytes announce: the formats above, plus
// "avif", "heic" and "jxl" (shown by browsers, not measured here). Empty when
// the bytes are no image we know.
std::string_view SniffImageFormat(std::string_view head);

}  // namespace korvel::imaging
