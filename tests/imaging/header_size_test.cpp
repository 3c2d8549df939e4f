// Sizes read from real files written by libvips, plus hand-made headers for
// what libvips does not write (BMP, big-endian TIFF) and hostile inputs.
#include "imaging/header_size.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <future>

#include "support/temp_dir.hpp"

namespace korvel::imaging {
namespace {

// libvips must be initialized before an image is built; googletest runs SetUp before the first
// test.
class VipsEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(VIPS_INIT("test_imaging"), 0); }
};
// Registered during static initialization, before the tests run. googletest takes ownership of the
// environment, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new VipsEnv);

// A small picture with some detail, so encoders do not collapse it.
vips::VImage picture(int w, int h, int bands = 3) {
  // Band 0 of xyz holds the x coordinate, which gives a horizontal ramp: 0 to 122 for a width of
  // 123, within the range of an unsigned byte.
  auto img = vips::VImage::xyz(w, h).extract_band(0).cast(VIPS_FORMAT_UCHAR);
  std::vector<vips::VImage> b(static_cast<size_t>(bands), img);
  // img is already the first band, so one copy fewer is joined: two for the default three bands.
  return img.bandjoin(std::vector<vips::VImage>(b.begin() + 1, b.end()));
}

// The suffix selects the encoder and its defaults, and opts can override them. The buffer comes
// from the GLib allocator, so it is copied into a string and then released with g_free.
std::string save(const vips::VImage& img, const char* suffix, vips::VOption* opts = nullptr) {
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len, opts);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Low byte first: le16(0x1234) gives the bytes 34 12. The 32-bit form puts the low half first, so
// 0x12345678 gives 78 56 34 12. The be forms below reverse both orders.
std::string le16(uint16_t v) { return std::string{char(v & 255), char(v >> 8)}; }
std::string le32(uint32_t v) { return le16(uint16_t(v & 0xFFFF)) + le16(uint16_t(v >> 16)); }
std::string be16(uint16_t v) { return std::string{char(v >> 8), char(v & 255)}; }
std::string be32(uint32_t v) { return be16(uint16_t(v >> 16)) + be16(uint16_t(v & 0xFFFF)); }

std::string bmp(int32_t w, int32_t h) {
  // The info header adds up to the 40 bytes it declares: 4 + 4 + 4 + 2 + 2 + 24. A negative height
  // keeps its two's complement bits and means rows stored top to bottom.
  std::string dib = le32(40) + le32(uint32_t(w)) + le32(uint32_t(h)) + le16(1) + le16(24) + std::string(24, '\0');
  // The file header takes 14 bytes, and 14 + 40 = 54 is both the file size and the pixel offset,
  // since no pixels follow.
  return "BM" + le32(54) + le32(0) + le32(54) + dib;
}

// Big-endian TIFF with width as SHORT and height as LONG, IFD after the header.
std::string tiffBigEndian(uint16_t w, uint32_t h) {
  // MM announces big-endian, 42 is the TIFF magic number, the directory starts at byte 8 and holds
  // three entries of 12 bytes each.
  std::string s = "MM" + be16(42) + be32(8) + be16(3);
  s += be16(254) + be16(4) + be32(1) + be32(0);  // NewSubfileType, ignored
  // A SHORT fills the first two bytes of the four-byte value field, hence the zero padding after
  // it. Read as a LONG, a width of 300 would come out as 19660800.
  s += be16(256) + be16(3) + be32(1) + be16(w) + be16(0);
  s += be16(257) + be16(4) + be32(1) + be32(h);
  // A zero offset says that no further directory follows.
  return s + be32(0);
}

// Inserts APP segments totalling about `bytes` right after SOI.
std::string withLargeApp(const std::string& jpeg, size_t bytes) {
  std::string apps;
  // The length field counts itself but not the marker, so a segment takes 65537 bytes. Asking for
  // 300000 gives five segments, 327685 bytes in all.
  while (apps.size() < bytes) {
    uint16_t len = 65535;
    apps += std::string("\xFF\xE2", 2) + be16(len) + std::string(len - 2, 'x');
  }
  return jpeg.substr(0, 2) + apps + jpeg.substr(2);
}

std::string pngWithAnimation(const std::string& png) {
  // acTL right after IHDR (8 + 25 bytes); its CRC is not checked by a size reader.
  std::string actl = be32(8) + "acTL" + be32(1) + be32(0) + be32(0);
  // The cut at 33 follows the 8-byte signature and the IHDR chunk: 4 for the length, 4 for the
  // type, 13 of data and 4 of CRC.
  return png.substr(0, 33) + actl + png.substr(33);
}

// Counts what a reader asks for.
class CountingSource : public ByteSource {
 public:
  explicit CountingSource(std::string d) : d_(std::move(d)) {}
  // Returns fewer bytes than asked near the end and 0 past it, so a reader has to cope with short
  // reads.
  size_t ReadAt(uint64_t off, void* buf, size_t n) override {
    // Counts what was asked, not what was delivered, so an oversized request shows up even on a
    // tiny source.
    requested += n;
    maxRequest = std::max(maxRequest, n);
    // Must precede the subtraction below, which is unsigned and would wrap for an offset past the
    // end.
    if (off >= d_.size()) return 0;
    size_t k = std::min<uint64_t>(n, d_.size() - off);
    std::memcpy(buf, d_.data() + off, k);
    return k;
  }
  // The sum bounds the total work of a reader, the maximum bounds a single read.
  size_t requested = 0, maxRequest = 0;

 private:
  std::string d_;
};

struct Sample {
  std::string name;
  std::string data;
  int w, h;
  std::string_view format;
};

// Shared by the size, sniffing and truncation tests. Width and height differ in each sample so
// that swapped fields are noticed, and the 70000 of the big-endian TIFF does not fit in 16 bits.
std::vector<Sample> samples() {
  auto rgb = picture(123, 45);
  auto rgba = picture(77, 66, 4);
  std::string baseline = save(rgb, ".jpg");
  return {
      {"jpeg baseline", baseline, 123, 45, "jpeg"},
      {"jpeg progressive", save(rgb, ".jpg", vips::VImage::option()->set("interlace", true)), 123, 45, "jpeg"},
      {"jpeg large APP", withLargeApp(baseline, 300000), 123, 45, "jpeg"},
      {"png", save(rgb, ".png"), 123, 45, "png"},
      {"apng", pngWithAnimation(save(rgb, ".png")), 123, 45, "png"},
      {"gif", save(rgb, ".gif"), 123, 45, "gif"},
      {"webp lossy", save(rgb, ".webp"), 123, 45, "webp"},
      {"webp lossless", save(rgb, ".webp", vips::VImage::option()->set("lossless", true)), 123, 45, "webp"},
      {"webp extended", save(rgba, ".webp"), 77, 66, "webp"},
      {"tiff little-endian", save(rgb, ".tif"), 123, 45, "tiff"},
      {"tiff big-endian", tiffBigEndian(300, 70000), 300, 70000, "tiff"},
      {"bmp", bmp(640, 480), 640, 480, "bmp"},
      {"bmp top-down", bmp(640, -480), 640, 480, "bmp"},
  };
}

TEST(ImageSize, EveryFormat) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    auto got = ReadImageSize(s.data);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Width, s.w);
    EXPECT_EQ(got->Height, s.h);
    EXPECT_EQ(got->Format, s.format);
  }
}

// Guards the "webp extended" sample: were the encoder to write a simple file for four bands, the
// extended path would go untested. The first chunk name sits at byte 12, after RIFF, a four-byte
// size and WEBP.
TEST(ImageSize, WebpExtendedReallyIsVP8X) {
  auto data = save(picture(77, 66, 4), ".webp");
  ASSERT_GT(data.size(), 16u);
  EXPECT_EQ(data.substr(12, 4), "VP8X");
}

TEST(ImageSize, ReadsFilesByContentNotName) {
  testing::TempDir dir;
  auto png = save(picture(31, 17), ".png");
  // PNG bytes under a JPEG name: the format must come from the content.
  auto path = dir.Write("page.jpg", png);
  auto got = ReadImageSizeFile(path.string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Width, 31);
  EXPECT_EQ(got->Format, "png");
  EXPECT_FALSE(ReadImageSizeFile((dir / "missing.png").string()).has_value());
  EXPECT_FALSE(ReadImageSizeFile(dir.Str()).has_value());  // a directory
}

// A FIFO or an endless device named like an image gives nullopt at once.
TEST(ImageSize, SpecialFilesAreNeverRead) {
  testing::TempDir dir;
  // Opening a FIFO for reading normally blocks until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0644), 0);
  std::filesystem::create_symlink("/dev/zero", dir / "zero.png");
  for (const char* name : {"fifo.png", "zero.png"}) {
    SCOPED_TRACE(name);
    // Runs on another thread so that a blocked read becomes a failure after ten seconds instead of
    // a hang.
    auto f = std::async(std::launch::async, [&] { return ReadImageSizeFile((dir / name).string()); });
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked";
      // The destructor of a future from std::async waits for its thread, so returning from the
      // test would hang too. quick_exit leaves without running destructors.
      std::quick_exit(1);
    }
    EXPECT_FALSE(f.get().has_value());
  }
}

TEST(ImageSize, SniffFormatByFirstBytes) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    EXPECT_EQ(SniffImageFormat(s.data), s.format);
  }
  struct Case {
    std::string head;
    std::string_view want;
  };
  // Explicit lengths keep the leading zero bytes, at which a plain C string would end. For the
  // ftyp boxes the brand decides: avif and heic are images, isom is not.
  const Case cases[] = {
      {std::string("\0\0\0\x1c"
                   "ftypavif\0\0\0\0",
                   16),
       "avif"},
      {std::string("\0\0\0\x18"
                   "ftypheic\0\0\0\0",
                   16),
       "heic"},
      {std::string("\xFF\x0A\xFA", 3), "jxl"},
      {std::string("\0\0\0\x0CJXL \x0D\x0A\x87\x0A", 12), "jxl"},
      {std::string("\0\0\0\x18"
                   "ftypisom",
                   12),
       ""},  // a video
      {"root:x:0:0:root:/root:/bin/bash", ""},
      {"<svg xmlns='http://www.w3.org/2000/svg'/>", ""},
      {"", ""},
      {"\xFF\xD8", ""},  // too short to tell
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(SniffImageFormat(c.head), c.want);
  }
}

TEST(ImageSize, ReadsOnlyHeaderBytes) {
  // A 300 kB APP block is walked past, not read.
  CountingSource src(withLargeApp(save(picture(50, 40), ".jpg"), 300000));
  auto got = ReadImageSize(src);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->Width, 50);
  // The requests are summed over the whole walk. The extra 64 bytes leave room for the small reads
  // that hop from segment to segment beyond the head.
  EXPECT_LT(src.requested, kHeadBytes + 64);
}

TEST(ImageSize, TruncatedPrefixesNeverLie) {
  for (const auto& s : samples()) {
    SCOPED_TRACE(s.name);
    // At most 2048 cut points per sample, which bounds the run for the one with the large APP
    // block.
    size_t limit = std::min<size_t>(s.data.size(), 2048);
    for (size_t n = 0; n < limit; ++n) {
      auto got = ReadImageSize(std::string_view(s.data).substr(0, n));
      if (got) {
        // A prefix may already hold the whole header; then the answer must be right.
        EXPECT_EQ(got->Width, s.w) << n;
        EXPECT_EQ(got->Height, s.h) << n;
      }
    }
  }
}

TEST(ImageSize, HostileHeaders) {
  std::string manySegments = "\xFF\xD8";
  // A length of 2 means an empty segment, so this is 400000 bytes of valid markers with no frame
  // among them.
  for (int i = 0; i < 100000; ++i) manySegments += std::string("\xFF\xE1\x00\x02", 4);
  // Announces 65535 entries but ends right after the count.
  std::string tiffHugeCount = "II" + le16(42) + le32(8) + le16(65535);  // entries missing
  // The file is 8 bytes long and its directory offset lies 16 below the 32-bit limit, so adding to
  // it in 32 bits could wrap around.
  std::string tiffOffsetPastEnd = "MM" + be16(42) + be32(0xFFFFFFF0u);
  // The width has type 2, ASCII, while the height is a proper SHORT, so the width's type alone
  // must cause the refusal.
  std::string tiffWrongType = "II" + le16(42) + le32(8) + le16(2) + le16(256) + le16(2) + le32(1) + le32(5) +
                              le16(257) + le16(3) + le32(1) + le32(5) + le32(0);
  // Malformed or unusable headers, each of which must give nullopt. The minimum BMP height is
  // special because its positive counterpart does not fit in 32 bits, and the huge PNG width does
  // not fit in a signed int.
  const std::pair<std::string, std::string> cases[] = {
      {"empty", ""},
      {"soi only", "\xFF\xD8\xFF"},
      {"jpeg zero length segment", std::string("\xFF\xD8\xFF\xE0\x00\x00", 6)},
      {"jpeg sos before frame", std::string("\xFF\xD8\xFF\xDA\x00\x08", 6) + std::string(16, '\0')},
      {"jpeg zero height", std::string("\xFF\xD8\xFF\xC0\x00\x0B\x08\x00\x00\x00\x10", 11)},
      {"jpeg many tiny segments", manySegments},
      {"png wrong first chunk", "\x89PNG\r\n\x1A\n" + be32(13) + "IDAT" + be32(10) + be32(10)},
      {"png zero width", "\x89PNG\r\n\x1A\n" + be32(13) + "IHDR" + be32(0) + be32(10)},
      {"png huge", "\x89PNG\r\n\x1A\n" + be32(13) + "IHDR" + be32(0xFFFFFFFFu) + be32(10)},
      {"gif zero", "GIF89a" + le16(0) + le16(5)},
      {"webp unknown chunk", "RIFF" + le32(100) + "WEBPXXXX" + std::string(20, '\0')},
      {"webp bad start code", "RIFF" + le32(100) + "WEBPVP8 " + le32(10) + std::string(10, '\0')},
      {"bmp negative width", bmp(-5, 5)},
      {"bmp min height", bmp(5, INT32_MIN)},
      {"tiff huge count", tiffHugeCount},
      {"tiff offset past end", tiffOffsetPastEnd},
      {"tiff wrong type", tiffWrongType},
      {"text", "hello world, not an image"},
  };
  for (const auto& [name, data] : cases) {
    SCOPED_TRACE(name);
    CountingSource src(data);
    EXPECT_FALSE(ReadImageSize(src).has_value());
    // Even a refused file must not talk the reader into a larger request than the head, whatever
    // lengths it declares.
    EXPECT_LE(src.maxRequest, kHeadBytes);
  }
}

}  // namespace
}  // namespace korvel::imaging
