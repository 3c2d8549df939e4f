/*
 * Measures an image by matching the signature in its first bytes and handing one shared Reader to
 * the parser for that format. Memory and file descriptors are both wrapped as a ByteSource, so the
 * parsers see a single kind of input. Each parser fetches small fixed-size pieces, gives up with
 * nullopt on the first short read or inconsistent field, and passes its sides through sized() for
 * the final range check. SniffImageFormat stands apart: it only compares the bytes it is given and
 * reads nothing.
 */
#include "imaging/header_size.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <limits>

#include "storage/open_file.hpp"

namespace korvel::imaging {
namespace {

// Larger sides than this are not images we can show; treat them as damage.
constexpr uint32_t kMaxSide = 1u << 30;
// Upper bounds on the walk, whatever the lengths in the file say.
constexpr int kMaxJpegSegments = 4096;
constexpr uint64_t kMaxJpegOffset = uint64_t{1} << 32;
// Directory entries fetched per read. At 12 bytes each, the stack buffer in tiff() stays at 1536
// bytes whatever count the file declares.
constexpr size_t kTiffEntryBlock = 128;

// Keeps the first bytes in memory so the sniff and the common formats cost one read.
class Reader {
 public:
  // A source shorter than the head leaves headLen_ below kHeadBytes, and bytes past it are
  // uninitialised. src is held by reference and must outlive the reader.
  explicit Reader(ByteSource& src) : src_(src) { headLen_ = src_.ReadAt(0, head_, sizeof head_); }

  // Exactly n bytes at off into buf, or false.
  bool Read(uint64_t off, void* buf, size_t n) {
    // Near the 64-bit limit the sum wraps to a small number, which would pass the head test below
    // and copy from far outside head_.
    if (off + n < off) return false;
    // Only a range wholly inside the head is served from memory. Ten bytes at 4090 end at 4100, so
    // they are all fetched from the source again.
    if (off + n <= headLen_) {
      std::memcpy(buf, head_ + off, n);
      return true;
    }
    return src_.ReadAt(off, buf, n) == n;
  }
  const uint8_t* Head() const { return head_; }
  size_t HeadLen() const { return headLen_; }

 private:
  ByteSource& src_;
  uint8_t head_[kHeadBytes];
  size_t headLen_ = 0;
};

uint16_t be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Widened before shifting: a byte of 0x80 or more moved left by 24 would not fit in a signed int.
uint32_t be32(const uint8_t* p) { return uint32_t{p[0]} << 24 | uint32_t{p[1]} << 16 | uint32_t{p[2]} << 8 | p[3]; }
uint16_t le16(const uint8_t* p) { return static_cast<uint16_t>(p[1] << 8 | p[0]); }
uint32_t le24(const uint8_t* p) { return uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }
uint32_t le32(const uint8_t* p) { return uint32_t{p[3]} << 24 | uint32_t{p[2]} << 16 | uint32_t{p[1]} << 8 | p[0]; }

// The kMaxSide limit also keeps the casts to int lossless. format must be a literal or otherwise
// outlive the result, which stores only a view.
std::optional<ImageSize> sized(uint64_t w, uint64_t h, std::string_view format) {
  if (w == 0 || h == 0 || w > kMaxSide || h > kMaxSide) return std::nullopt;
  return ImageSize{static_cast<int>(w), static_cast<int>(h), format};
}

bool isSOF(uint8_t m) {
  // Every start-of-frame marker: baseline, extended, progressive, lossless,
  // hierarchical and arithmetic variants; not DHT (C4), JPG (C8) or DAC (CC).
  return m >= 0xC0 && m <= 0xCF && m != 0xC4 && m != 0xC8 && m != 0xCC;
}

// Walks the segments from just after the two-byte start marker. At the top of the loop off is on a
// marker's FF; further down it is on the length field. A segment at 2 with length 16 moves off to
// 4, then to 20, where the next marker begins.
std::optional<ImageSize> jpeg(Reader& r) {
  uint64_t off = 2;
  for (int seg = 0; seg < kMaxJpegSegments && off < kMaxJpegOffset; ++seg) {
    uint8_t b[2];
    if (!r.Read(off, b, 2)) return std::nullopt;
    if (b[0] != 0xFF) return std::nullopt;
    uint8_t marker = b[1];
    if (marker == 0xFF) {  // fill byte before a marker
      off += 1;
      continue;
    }
    off += 2;
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) continue;           // no payload
    if (marker == 0xD8 || marker == 0xD9 || marker == 0xDA) return std::nullopt;  // no frame before data
    uint8_t lenb[2];
    if (!r.Read(off, lenb, 2)) return std::nullopt;
    uint16_t len = be16(lenb);
    // The length counts its own two bytes. A smaller value would leave off inside the length field
    // instead of moving past it.
    if (len < 2) return std::nullopt;
    if (isSOF(marker)) {
      // Two length bytes, one of precision, two each for height and width, and one component count
      // make 8.
      if (len < 8) return std::nullopt;
      uint8_t f[5];  // precision, height, width
      if (!r.Read(off + 2, f, 5)) return std::nullopt;
      // The frame stores height before width, hence the swapped offsets.
      return sized(be16(f + 3), be16(f + 1), "jpeg");
    }
    off += len;
  }
  return std::nullopt;
}

std::optional<ImageSize> png(Reader& r) {
  uint8_t b[24];
  if (!r.Read(0, b, sizeof b)) return std::nullopt;
  if (be32(b + 8) != 13 || std::memcmp(b + 12, "IHDR", 4) != 0) return std::nullopt;
  uint32_t w = be32(b + 16), h = be32(b + 20);
  return sized(w, h, "png");
}

std::optional<ImageSize> gif(Reader& r) {
  uint8_t b[10];
  if (!r.Read(0, b, sizeof b)) return std::nullopt;
  return sized(le16(b + 6), le16(b + 8), "gif");
}

std::optional<ImageSize> webp(Reader& r) {
  // Thirty bytes reach the last size byte of both the VP8 and VP8X layouts, at offset 29.
  uint8_t b[30];
  if (!r.Read(0, b, sizeof b)) return std::nullopt;
  const uint8_t* c = b + 12;  // first chunk header
  if (std::memcmp(c, "VP8 ", 4) == 0) {
    // Key frame: 3-byte tag, start code 9D 01 2A, then 14-bit sides.
    const uint8_t* d = b + 20;
    if ((d[0] & 1) != 0 || d[3] != 0x9D || d[4] != 0x01 || d[5] != 0x2A) return std::nullopt;
    // The top two bits of each field are a scaling hint, not part of the side.
    return sized(le16(d + 6) & 0x3FFF, le16(d + 8) & 0x3FFF, "webp");
  }
  if (std::memcmp(c, "VP8L", 4) == 0) {
    const uint8_t* d = b + 20;
    if (d[0] != 0x2F) return std::nullopt;
    uint32_t bits = le32(d + 1);
    // Both sides are stored minus one, width in the low 14 bits. For 100 × 50 the value is 99 +
    // (49 << 14) = 802915.
    return sized((bits & 0x3FFF) + 1, ((bits >> 14) & 0x3FFF) + 1, "webp");
  }
  if (std::memcmp(c, "VP8X", 4) == 0) {
    const uint8_t* d = b + 20;  // flags(4), canvas width-1 (24), height-1 (24)
    return sized(uint64_t{le24(d + 4)} + 1, uint64_t{le24(d + 7)} + 1, "webp");
  }
  return std::nullopt;
}

std::optional<ImageSize> bmp(Reader& r) {
  uint8_t b[26];
  if (!r.Read(0, b, 18)) return std::nullopt;
  uint32_t dib = le32(b + 14);
  if (dib == 12) {  // OS/2 core header: 16-bit unsigned sides
    if (!r.Read(18, b + 18, 4)) return std::nullopt;
    return sized(le16(b + 18), le16(b + 20), "bmp");
  }
  if (dib < 16 || dib > 4096) return std::nullopt;
  if (!r.Read(18, b + 18, 8)) return std::nullopt;
  int64_t w = static_cast<int32_t>(le32(b + 18));
  int64_t h = static_cast<int32_t>(le32(b + 22));
  // Negated in 64 bits because the lowest 32-bit value has no positive counterpart there; it
  // becomes 2^31, which sized() refuses.
  if (h < 0) h = -h;  // top-down rows
  if (w <= 0) return std::nullopt;
  return sized(static_cast<uint64_t>(w), static_cast<uint64_t>(h), "bmp");
}

std::optional<ImageSize> tiff(Reader& r) {
  uint8_t h[8];
  if (!r.Read(0, h, sizeof h)) return std::nullopt;
  bool little = h[0] == 'I';
  auto u16 = [&](const uint8_t* p) { return little ? le16(p) : be16(p); };
  auto u32 = [&](const uint8_t* p) { return little ? le32(p) : be32(p); };
  uint64_t ifd = u32(h + 4);
  // The header itself fills the first 8 bytes, so a directory cannot start earlier.
  if (ifd < 8) return std::nullopt;
  uint8_t cb[2];
  if (!r.Read(ifd, cb, 2)) return std::nullopt;
  uint32_t count = u16(cb);
  uint64_t w = 0, hgt = 0;
  uint8_t block[kTiffEntryBlock * 12];
  // A count of 300 is read as blocks of 128, 128 and 44 entries.
  for (uint32_t done = 0; done < count;) {
    uint32_t n = std::min<uint32_t>(count - done, kTiffEntryBlock);
    if (!r.Read(ifd + 2 + uint64_t{done} * 12, block, size_t{n} * 12)) return std::nullopt;
    for (uint32_t i = 0; i < n; ++i) {
      const uint8_t* e = block + i * 12;
      uint16_t tag = u16(e), type = u16(e + 2);
      if (tag != 256 && tag != 257) continue;
      // With several values the field may hold an offset to them rather than the side itself.
      if (u32(e + 4) != 1) return std::nullopt;
      uint64_t v;
      if (type == 3)
        v = u16(e + 8);  // SHORT, left-justified in the value field
      else if (type == 4)
        v = u32(e + 8);  // LONG
      else
        return std::nullopt;
      (tag == 256 ? w : hgt) = v;
    }
    // Tested after a whole block, so a repeated tag within it overrides the earlier one. A zero
    // side counts as not found.
    if (w && hgt) return sized(w, hgt, "tiff");
    done += n;
  }
  return std::nullopt;
}

class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view d) : d_(d) {}
  size_t ReadAt(uint64_t off, void* buf, size_t n) override {
    // Also keeps the subtraction below from wrapping.
    if (off >= d_.size()) return 0;
    size_t k = std::min<uint64_t>(n, d_.size() - off);
    std::memcpy(buf, d_.data() + off, k);
    return k;
  }

 private:
  std::string_view d_;
};

// Borrows the descriptor without closing it; pread leaves its file offset untouched.
class FileSource : public ByteSource {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  size_t ReadAt(uint64_t off, void* buf, size_t n) override {
    if (off >= size_) return 0;
    n = static_cast<size_t>(std::min<uint64_t>(n, size_ - off));
    size_t got = 0;
    // pread may return less than asked, so it is repeated until n bytes, the end or an error.
    // Reader::Read treats a short total as failure.
    while (got < n) {
      ssize_t k = ::pread(fd_, static_cast<char*>(buf) + got, n - got, static_cast<off_t>(off + got));
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      got += static_cast<size_t>(k);
    }
    return got;
  }

 private:
  int fd_;
  uint64_t size_;
};

}  // namespace

std::optional<ImageSize> ReadImageSize(ByteSource& src) {
  Reader r(src);
  const uint8_t* p = r.Head();
  size_t n = r.HeadLen();
  // Lengths are passed explicitly because the TIFF signatures contain a NUL byte.
  auto starts = [&](const char* sig, size_t len, size_t at = 0) {
    return n >= at + len && std::memcmp(p + at, sig, len) == 0;
  };
  if (starts("\xFF\xD8\xFF", 3)) return jpeg(r);
  if (starts("\x89PNG\r\n\x1A\n", 8)) return png(r);
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return gif(r);
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return webp(r);
  if (starts("BM", 2)) return bmp(r);
  if (starts("II*\0", 4) || starts("MM\0*", 4)) return tiff(r);
  return std::nullopt;
}

std::optional<ImageSize> ReadImageSize(std::string_view data) {
  MemorySource src(data);
  return ReadImageSize(src);
}

std::optional<ImageSize> ReadImageSizeFd(int fd, uint64_t size) {
  FileSource src(fd, size);
  return ReadImageSize(src);
}

std::optional<ImageSize> ReadImageSizeFile(const std::string& path) {
  struct stat st {};
  const int fd = storage::OpenRegularFd(AT_FDCWD, path.c_str(), storage::Links::Follow, st);
  if (fd < 0) return std::nullopt;
  FileSource src(fd, static_cast<uint64_t>(st.st_size));
  auto r = ReadImageSize(src);
  ::close(fd);
  // Still valid after the close: Format points to a string literal, not to data from the file.
  return r;
}

std::string_view SniffImageFormat(std::string_view h) {
  auto at = [&](size_t off, std::string_view sig) {
    // The size test must come first, since substr throws when off is past the end.
    return h.size() >= off + sig.size() && h.substr(off, sig.size()) == sig;
  };
  if (at(0, "\xFF\xD8\xFF")) return "jpeg";
  if (at(0, "\x89PNG\r\n\x1A\n")) return "png";
  if (at(0, "GIF87a") || at(0, "GIF89a")) return "gif";
  if (at(0, "RIFF") && at(8, "WEBP")) return "webp";
  if (at(0, "BM")) return "bmp";
  // Without the explicit length the view would stop at the NUL, and a bare "MM" would pass as
  // TIFF.
  if (at(0, std::string_view("II*\0", 4)) || at(0, std::string_view("MM\0*", 4))) return "tiff";
  if (at(0, "\xFF\x0A") || at(0, std::string_view("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12))) return "jxl";
  // ISO media: a "ftyp" box whose major brand names a still image.
  if (at(4, "ftyp")) {
    if (at(8, "avif") || at(8, "avis")) return "avif";
    if (at(8, "heic") || at(8, "heix") || at(8, "mif1")) return "heic";
  }
  return {};
}

}  // namespace korvel::imaging
