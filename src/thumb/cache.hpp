#pragma once
// The thumbnail cache: turns a cover file into a small JPEG of fixed shape,
// once per version of that file, kept on disk under Dir.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

struct stat;

namespace korvel::storage {
class RegularFile;
}

namespace korvel::thumb {

struct Rect {
  int x = 0;
  int y = 0;
  int w = 0;
  int h = 0;
  bool operator==(const Rect&) const = default;
};

// The region of a sw × sh source kept for a w × h thumbnail: the full width
// and the top rows of tall pages, a centred band of wide ones.
Rect coverRect(Rect bounds, int width, int height);

class Cache {
 public:
  Cache(std::string dir, int width, int height);

  // Key of a cover file: changes with its path, size, modification time and
  // the thumbnail size. Fails when the file cannot be stat'ed.
  Result<std::string> Key(const std::string& source) const;
  // The same from the cover's stat (of the opened file).
  std::string Key(const std::string& source, const struct stat& st) const;
  // The thumbnail of a cover file, made on first use. Only a regular file is
  // read (a FIFO fails at once instead of blocking).
  Result<std::string> Path(const std::string& source) const;
  // The same from a cover already opened and checked by the caller; source
  // names it in the key and in error texts, and is never opened again.
  Result<std::string> Path(const std::string& source, const storage::RegularFile& file) const;
  // Entity tag header value of a thumbnail key.
  static std::string ETag(std::string_view key);

  std::string Dir;
  int Width;
  int Height;
  // Sources a decoder must hold whole in memory (interlaced PNG, progressive
  // JPEG, GIF, TIFF, BMP) are refused past this many decoded bytes, so a huge
  // cover falls back to the original file instead of lifting the server's
  // memory; the others stream a band of rows at a time.
  uint64_t whole_decode_limit = 32ull << 20;
  // Past this many pixels decoded (after the JPEG and WebP decoders' own
  // shrink) a cover is not thumbnailed either: the original is served rather
  // than spending seconds of CPU on it. 100 million is 10,000 × 10,000.
  uint64_t max_decoded_pixels = 100'000'000;
  // BMP covers are read whole into memory to be decoded; a larger file falls
  // back to the original.
  uint64_t source_byte_limit = 64ull << 20;
};

// Decodes source and writes its thumbnail to dest (through a temporary file
// beside it). Exposed for the cache and its tests.
Result<void> Generate(const Cache& cache, const std::string& source, const std::string& dest);
Result<void> Generate(const Cache& cache, const storage::RegularFile& file, const std::string& source,
                      const std::string& dest);

// Loads and starts libvips (see imaging::StartVips); thumbnails do it on
// first use. Safe to call often.
void InitImaging();

}  // namespace korvel::thumb
