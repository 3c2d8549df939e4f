/*
 * Builds ZIP archives from a list of entries held in memory and can afterwards falsify a declared
 * size. ZipSpec gathers entries through chained calls, WriteZip passes them to libzip in that
 * order, and LieAboutSize edits the bytes of the finished file.
 */
#pragma once
// Real ZIP files for tests, written with libzip (link PkgConfig::LIBZIP).
//
//   ZipSpec z;
//   z.File("ch1/001.jpg", "bytes").Dir("ch1/").Link("evil.jpg", "/etc/passwd");
//   WriteZip(dir / "a.cbz", z);
//   LieAboutSize(dir / "a.cbz", "big.jpg", 100);   // declared size no longer true
#include <sys/stat.h>
#include <zip.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvel::testing {

struct ZipSpec {
  struct Item {
    std::string name;
    // The content of a file, or the target path of a link.
    std::string data;
    enum Kind { File, Dir, Link } kind = File;
    bool store = false;  // no compression
  };
  std::vector<Item> items;
  ZipSpec& File(std::string name, std::string data, bool store = false) {
    items.push_back({std::move(name), std::move(data), Item::File, store});
    return *this;
  }
  ZipSpec& Dir(std::string name) {
    items.push_back({std::move(name), "", Item::Dir});
    return *this;
  }
  ZipSpec& Link(std::string name, std::string target) {
    items.push_back({std::move(name), std::move(target), Item::Link});
    return *this;
  }
};

inline void WriteZip(const std::filesystem::path& path, const ZipSpec& spec) {
  std::filesystem::create_directories(path.parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& it : spec.items) {
    if (it.kind == ZipSpec::Item::Dir) {
      zip_dir_add(za, it.name.c_str(), ZIP_FL_ENC_RAW);
      continue;
    }
    // The final 0 leaves the buffer with spec. libzip reads it only in zip_close, so the items
    // must stay unchanged until then.
    zip_source_t* src = zip_source_buffer(za, it.data.data(), it.data.size(), 0);
    // With the overwrite flag a repeated name replaces the earlier entry instead of failing.
    const zip_int64_t idx = zip_file_add(za, it.name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE);
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    if (it.store) zip_set_file_compression(za, zip_uint64_t(idx), ZIP_CM_STORE, 0);
    // Unix keeps the file mode in the upper 16 bits: S_IFLNK | 0777 is 0xA1FF, stored as
    // 0xA1FF0000.
    if (it.kind == ZipSpec::Item::Link)
      zip_file_set_external_attributes(za, zip_uint64_t(idx), 0, ZIP_OPSYS_UNIX, zip_uint32_t(S_IFLNK | 0777) << 16);
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

// Rewrites the uncompressed size that the local and central headers of entry
// `name` declare, leaving the compressed data as it is.
inline void LieAboutSize(const std::filesystem::path& path, const std::string& name, uint32_t declared) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), {});
  // ZIP numbers are little-endian: 100 becomes the bytes 64 00 00 00 in hex.
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) b[at + i] = char((v >> (8 * i)) & 0xff);
  };
  auto get16 = [&](size_t at) { return uint16_t(uint8_t(b[at]) | uint8_t(b[at + 1]) << 8); };
  int patched = 0;
  // 46 is the fixed length of a central header, the longer of the two kinds, so the fixed offsets
  // used below stay inside b.
  for (size_t at = 0; at + 46 < b.size(); ++at) {
    // The length check rejects longer names with the same start: "a.jpg" must not match
    // "a.jpg.bak".
    if (b.compare(at, 4, "PK\x03\x04") == 0 && b.compare(at + 30, name.size(), name) == 0 &&
        get16(at + 26) == name.size()) {
      put32(at + 22, declared);
      ++patched;
    } else if (b.compare(at, 4, "PK\x01\x02") == 0 && b.compare(at + 46, name.size(), name) == 0 &&
               get16(at + 28) == name.size()) {
      put32(at + 24, declared);
      ++patched;
    }
  }
  // Expects one local and one central header; any other count throws before the file is rewritten.
  if (patched != 2) throw std::runtime_error("LieAboutSize: entry headers not found");
  std::ofstream(path, std::ios::binary | std::ios::trunc) << b;
}

}  // namespace korvel::testing
