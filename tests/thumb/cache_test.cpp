/*
 * Exercises the thumbnail cache end to end on images drawn by the tests themselves, so each
 * expected pixel, size and crop is known in advance. A fixture gives each test its own temporary
 * folder and a 600 × 900 cache inside it. Tests write a source image there, ask the cache for a
 * thumbnail path, then open that JPEG with libvips to check its size and colours. Others feed it
 * broken, oversized or special files and check both the refusal and that no temporary file stays
 * behind. Key tests pin file times by hand, because the cache key depends on them.
 */
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <vector>

#include <vips/vips8>

#include "thumb/cache.hpp"

#define STB_IMAGE_WRITE_STATIC
#define STB_IMAGE_WRITE_IMPLEMENTATION
#include <stb/stb_image_write.h>

using namespace korvel;
using thumb::Cache;
using thumb::Rect;
using vips::VImage;
namespace fs = std::filesystem;

namespace {

// Owns a fresh folder for one test and deletes it with everything in it on destruction.
struct TempDir {
  fs::path path;
  TempDir() {
    std::string t = (fs::temp_directory_path() / "korvel-thumb-XXXXXX").string();
    // mkdtemp overwrites the XXXXXX in place, so it needs the writable buffer of t and not a
    // temporary or a literal.
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path); }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
};

using Rgb = std::vector<double>;
// The colours lie far apart compared with the tolerance of near(): red and blue differ by 190 in
// two channels, so JPEG loss cannot turn one into the other.
const Rgb kRed{220, 30, 30}, kBlue{30, 30, 220}, kGreen{30, 200, 30};

// An image of `inside` colour, with `outside` where the predicate on (x, y) holds.
VImage twoColour(int w, int h, const Rgb& inside, const Rgb& outside, VImage cond) {
  // The black image only supplies the dimensions; new_from_image makes constant three-band images
  // of the same size, and the condition picks between them pixel by pixel. The cast brings the
  // result to 8 bits per band, as an ordinary picture file has.
  VImage base = VImage::black(w, h);
  return cond.ifthenelse(base.new_from_image(outside), base.new_from_image(inside)).cast(VIPS_FORMAT_UCHAR);
}

VImage solid(int w, int h, const Rgb& c) { return VImage::black(w, h).new_from_image(c).cast(VIPS_FORMAT_UCHAR); }

// Returns one value per band, so a colour JPEG gives three numbers.
std::vector<double> pixel(const std::string& file, int x, int y) {
  return VImage::new_from_file(file.c_str()).getpoint(x, y);
}

// Compares the first three bands, each within tol, since JPEG compression shifts colours slightly.
// A grey result with a single band counts as a mismatch instead of being read past its end.
bool near(const std::vector<double>& got, const Rgb& want, double tol = 24) {
  if (got.size() < 3) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tol) return false;
  return true;
}

// Reads the name of the libvips loader that accepted the file. It is chosen from the content, so
// this proves the real format whatever the extension says.
std::string loaderOf(const std::string& file) {
  VImage im = VImage::new_from_file(file.c_str());
  return im.get_string("vips-loader");
}

// Counts leftovers of unfinished writes, recognised by a name that starts with "tmp-". A missing
// folder counts as zero, because a test whose sources all fail may never have had the folder
// created.
size_t countTemp(const fs::path& dir) {
  size_t n = 0;
  if (!fs::exists(dir)) return 0;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("tmp-", 0) == 0) ++n;
  return n;
}

// Sets access and modification time to the nanosecond. The assertion ends only this helper, but it
// still marks the calling test as failed.
void setMtime(const std::string& file, time_t sec, long nsec) {
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), ts, 0), 0);
}

// The order of the members matters: cache is built from a path inside tmp, so tmp must be declared
// first. The thumbnails folder is only named here, not created.
class ThumbTest : public ::testing::Test {
 protected:
  void SetUp() override { thumb::InitImaging(); }
  TempDir tmp;
  Cache cache{tmp / "thumbnails", 600, 900};
};

}  // namespace

TEST(CoverRect, CropRule) {
  struct Case {
    int sw, sh;
    Rect want;
  };
  // With a 600 × 900 target the kept region has a 2:3 shape. For 1000 × 1600 the height becomes
  // 1000 × 900 / 600 = 1500, taken from the top. For 1600 × 1000 the width is 1000 × 600 / 900 =
  // 666 after rounding down, and the left edge is (1600 - 666) / 2 = 467. Sizes that are zero or
  // negative come back unchanged, without a division by them.
  const Case cases[] = {
      {1000, 1600, {0, 0, 1000, 1500}},   // tall: loses the bottom
      {1600, 1000, {467, 0, 666, 1000}},  // wide: centred band
      {300, 450, {0, 0, 300, 450}},      {400, 1200, {0, 0, 400, 600}}, {200, 2000, {0, 0, 200, 300}},
      {0, 500, {0, 0, 0, 500}},          {500, -1, {0, 0, 500, -1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.sw << "x" << c.sh);
    EXPECT_EQ(thumb::coverRect({0, 0, c.sw, c.sh}, 600, 900), c.want);
  }
}

TEST_F(ThumbTest, OutputSizeAndCropPerFormat) {
  struct Case {
    const char* name;
    int w, h;
    Rect crop;
    int outW, outH;
  };
  // The last three sources are smaller than the target in width, and their thumbnails keep the
  // size of the crop: nothing is enlarged to 600 × 900.
  const Case cases[] = {
      {"tall.jpg", 1000, 1600, {0, 0, 1000, 1500}, 600, 900}, {"wide.png", 1600, 1000, {467, 0, 666, 1000}, 600, 900},
      {"small.webp", 300, 450, {0, 0, 300, 450}, 300, 450},   {"strip.gif", 400, 1200, {0, 0, 400, 600}, 400, 600},
      {"ribbon.tif", 200, 2000, {0, 0, 200, 300}, 200, 300},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Rect crop = c.crop;
    // Blue outside the crop, red inside: any blue in the thumbnail means the
    // wrong region was kept.
    VImage xyz = VImage::xyz(c.w, c.h);
    // Band 0 of the coordinate image holds each pixel's column and band 1 its row, so comparisons
    // on them give masks.
    VImage x = xyz[0], y = xyz[1];
    // There is no test for y above the crop because every crop in the table starts at row 0.
    VImage outside = (x < crop.x) | (x >= crop.x + crop.w) | (y >= crop.y + crop.h);
    const std::string src = tmp / c.name;
    twoColour(c.w, c.h, kRed, kBlue, outside).write_to_file(src.c_str());

    auto path = cache.Path(src);
    ASSERT_TRUE(path) << path.error().message;
    // Whatever the source format, the thumbnail itself must be a JPEG.
    EXPECT_EQ(loaderOf(*path), "jpegload");
    VImage t = VImage::new_from_file(path->c_str());
    EXPECT_EQ(t.width(), c.outW);
    EXPECT_EQ(t.height(), c.outH);
    // The four corners are the points that turn blue first when the crop is shifted or too large;
    // the centre guards against a result that is right only at the edges.
    for (auto [px, py] :
         {std::pair{0, 0}, {c.outW - 1, 0}, {0, c.outH - 1}, {c.outW - 1, c.outH - 1}, {c.outW / 2, c.outH / 2}})
      EXPECT_TRUE(near(t.getpoint(px, py), kRed)) << "at " << px << "," << py;
  }
  EXPECT_EQ(countTemp(tmp.path / "thumbnails"), 0u);
}

TEST_F(ThumbTest, BmpAndAlphaAndGreyAreDecoded) {
  // BMP goes through our own decoder (libvips would need ImageMagick).
  const int w = 120, h = 180;
  std::vector<unsigned char> px(w * h * 3);
  // The channels are deliberately unequal: a decoder that swapped red and blue would give 40, 40,
  // 200, which is 160 off in two channels and far beyond the tolerance.
  for (int i = 0; i < w * h; ++i) px[i * 3] = 200, px[i * 3 + 1] = 40, px[i * 3 + 2] = 40;
  const std::string bmp = tmp / "cover.bmp";
  ASSERT_TRUE(stbi_write_bmp(bmp.c_str(), w, h, 3, px.data()));
  auto p = cache.Path(bmp);
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_TRUE(near(pixel(*p, 60, 90), {200, 40, 40}));

  // Transparent pixels become black; a grey image becomes a colour JPEG.
  VImage rgba = solid(300, 450, kGreen).bandjoin(VImage::black(300, 450).cast(VIPS_FORMAT_UCHAR));
  const std::string png = tmp / "clear.png";
  rgba.write_to_file(png.c_str());
  p = cache.Path(png);
  ASSERT_TRUE(p) << p.error().message;
  // The colour bands hold green under an alpha of 0, so black here shows that alpha was applied
  // and not merely dropped.
  EXPECT_TRUE(near(pixel(*p, 10, 10), {0, 0, 0}));

  const std::string grey = tmp / "grey.png";
  VImage::black(300, 450).new_from_image(std::vector<double>{128}).cast(VIPS_FORMAT_USHORT).write_to_file(grey.c_str());
  p = cache.Path(grey);
  ASSERT_TRUE(p) << p.error().message;
  // Only the band count matters here: the single grey band must have been expanded to three.
  EXPECT_EQ(VImage::new_from_file(p->c_str()).bands(), 3);
}

TEST_F(ThumbTest, LargeJpegShrinksOnLoadKeepingTheLayout) {
  // 5000 × 7500 takes the shrink-on-load path; left half red, right half green.
  VImage x = VImage::xyz(5000, 7500)[0];
  const std::string src = tmp / "big.jpg";
  // 5000 × 7500 is already 2:3, so nothing is cropped and the colour border at x = 2500 lands at
  // 2500 × 600 / 5000 = 300 in the thumbnail. The points checked below, at 100 and 500, are 200
  // pixels away from it on either side.
  twoColour(5000, 7500, kRed, kGreen, x >= 2500).jpegsave(src.c_str());
  auto p = cache.Path(src);
  ASSERT_TRUE(p) << p.error().message;
  VImage t = VImage::new_from_file(p->c_str());
  EXPECT_EQ(t.width(), 600);
  EXPECT_EQ(t.height(), 900);
  EXPECT_TRUE(near(t.getpoint(100, 450), kRed));
  EXPECT_TRUE(near(t.getpoint(500, 450), kGreen));
}

TEST_F(ThumbTest, UndecodableSourcesFailAndLeaveNothing) {
  struct Case {
    const char* name;
    std::string content;
  };
  // The AVIF bytes contain zeros, so their length of 28 is given explicitly; a plain literal would
  // end at the first zero. That literal is also split after \x1c, because the f of "ftyp" would
  // otherwise be read as another hexadecimal digit.
  const Case cases[] = {
      {"cover.svg",
       "<svg xmlns='http://www.w3.org/2000/svg' width='10' height='10'><rect width='10' height='10'/></svg>"},
      {"cover.avif", std::string("\0\0\0\x1c"
                                 "ftypavif\0\0\0\0avifmif1miaf",
                                 28)},
      {"cover.jpg", "not an image at all"},
      {"empty.png", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = tmp / c.name;
    std::ofstream(src, std::ios::binary) << c.content;
    auto p = cache.Path(src);
    EXPECT_FALSE(p);
  }
  // A truncated JPEG is refused rather than thumbnailed half grey.
  const std::string full = tmp / "full.jpg";
  solid(600, 900, kRed).jpegsave(full.c_str());
  const std::string cut = tmp / "cut.jpg";
  fs::copy_file(full, cut);
  // Half the file keeps a valid JPEG header, so the source opens normally and the failure only
  // shows while the pixels are read.
  fs::resize_file(cut, fs::file_size(cut) / 2);
  EXPECT_FALSE(cache.Path(cut));

  EXPECT_FALSE(cache.Path(tmp / "missing.jpg"));
  EXPECT_EQ(countTemp(tmp.path / "thumbnails"), 0u);
  // Whether the folder was created is left open, and is_empty would throw on a missing path, hence
  // the check first.
  if (fs::exists(tmp.path / "thumbnails")) {
    EXPECT_TRUE(fs::is_empty(tmp.path / "thumbnails"));
  }
}

TEST_F(ThumbTest, WholeImageDecodesPastTheLimitAreRefused) {
  // At three bytes per pixel, 1000 × 1500 needs 4,500,000 bytes and exceeds this limit of
  // 1,048,576, while 300 × 450 needs 405,000 and fits. The same large size passes when not
  // interlaced, so the limit concerns only images that must be held whole.
  cache.whole_decode_limit = 1 << 20;  // 1 MiB
  struct Case {
    const char* name;
    bool interlace;
    int w, h;
    bool ok;
  };
  const Case cases[] = {
      {"inter.png", true, 1000, 1500, false},                                          // 4.5 MB decoded at once
      {"prog.jpg", true, 1000, 1500, false},  {"plain.png", false, 1000, 1500, true},  // streams: no limit
      {"plain.jpg", false, 1000, 1500, true}, {"smallinter.png", true, 300, 450, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string src = tmp / c.name;
    VImage im = solid(c.w, c.h, kRed);
    if (std::string(c.name).ends_with(".png"))
      im.pngsave(src.c_str(), VImage::option()->set("interlace", c.interlace));
    else
      im.jpegsave(src.c_str(), VImage::option()->set("interlace", c.interlace));
    EXPECT_EQ(bool(cache.Path(src)), c.ok);
  }
}

// A PNG that only says it is w × h: a valid header and an empty image
// stream, so decoding it would fail in its own way.
static std::string pngHeaderOnly(uint32_t w, uint32_t h) {
  // Bitwise CRC-32 as PNG requires it. The term 0u - (c & 1u) is all ones when the low bit is set
  // and zero otherwise, so the polynomial is applied without a branch.
  auto crc = [](std::string_view d) {
    uint32_t c = 0xffffffffu;
    for (unsigned char b : d) {
      c ^= b;
      for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xedb88320u & (0u - (c & 1u)));
    }
    return ~c;
  };
  // PNG stores its integers with the most significant byte first.
  auto be32 = [](uint32_t v) {
    return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
  };
  // The length field counts the data alone, while the checksum covers the type and the data.
  auto chunk = [&](std::string_view type, std::string_view data) {
    const std::string body = std::string(type) + std::string(data);
    return be32(uint32_t(data.size())) + body + be32(crc(body));
  };
  // The lengths passed here and below are needed because the literals contain zero bytes.
  const std::string ihdr = be32(w) + be32(h) + std::string("\x08\x02\x00\x00\x00", 5);  // 8-bit RGB
  return std::string("\x89PNG\r\n\x1a\n", 8) + chunk("IHDR", ihdr) +
         chunk("IDAT", std::string("\x78\x01\x03\x00\x00\x00\x00\x01", 8)) + chunk("IEND", "");
}

TEST_F(ThumbTest, DecodedSizeCapRefusesBeforeDecoding) {
  struct Case {
    const char* name;
    int w, h;
    uint64_t cap;  // 0: the default
    bool ok;
  };
  // The caps count pixels: 300 × 450 = 135,000 is over 100,000 and 300 × 300 = 90,000 is under.
  // The 2400 × 3600 JPEG halves to 1200 × 1800 = 2,160,000 and passes a cap of 3,000,000, but a
  // PNG of 2000 × 2000 = 4,000,000 has no such reduction and is refused.
  const Case cases[] = {
      {"declared.png", 20000, 20000, 0, false},  // refused from its header alone
      {"over.png", 300, 450, 100000, false},
      {"under.png", 300, 300, 100000, true},
      // 8.6 million pixels in the file, 2.2 million decoded: the JPEG decoder shrinks by 2.
      {"shrinks.jpg", 2400, 3600, 3000000, true},
      {"noshrink.png", 2000, 2000, 3000000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A cache per case keeps a lowered cap from carrying over into the next one.
    Cache capped{tmp / "thumbnails", 600, 900};
    if (c.cap) capped.max_decoded_pixels = c.cap;
    const std::string src = tmp / c.name;
    if (std::string_view(c.name) == "declared.png")
      std::ofstream(src, std::ios::binary) << pngHeaderOnly(uint32_t(c.w), uint32_t(c.h));
    else
      solid(c.w, c.h, kRed).write_to_file(src.c_str());
    auto p = capped.Path(src);
    EXPECT_EQ(bool(p), c.ok);
    // The message tells the cap apart from a decoding error, which matters for declared.png: it
    // would fail either way, but only the cap gives this text.
    if (!p) {
      EXPECT_NE(p.error().message.find("too many pixels"), std::string::npos) << p.error().message;
    }
  }
  EXPECT_EQ(countTemp(tmp.path / "thumbnails"), 0u);
}

TEST_F(ThumbTest, KeyFollowsPathSizeTimeAndShape) {
  const std::string a = tmp / "a.jpg";
  solid(60, 90, kRed).jpegsave(a.c_str());
  setMtime(a, 1700000000, 123456789);
  auto k = cache.Key(a);
  ASSERT_TRUE(k);
  EXPECT_EQ(k->size(), 20u);
  EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(Cache::ETag(*k), "\"t" + *k + "\"");

  EXPECT_EQ(*cache.Key(a), *k);  // stable
  // Same folder and source, another thumbnail shape: without the shape in the key, both caches
  // would serve each other's files.
  Cache other{cache.Dir, 300, 450};
  EXPECT_NE(*other.Key(a), *k);
  const std::string b = tmp / "b.jpg";
  fs::copy_file(a, b);
  // The copy has the same bytes, size and time as a.jpg, so only the path can make the keys
  // differ.
  setMtime(b, 1700000000, 123456789);
  EXPECT_NE(*cache.Key(b), *k);
  setMtime(a, 1700000000, 123456790);  // one nanosecond later
  EXPECT_NE(*cache.Key(a), *k);
  EXPECT_FALSE(cache.Key(tmp / "nope.jpg"));
}

TEST_F(ThumbTest, CachedUntilTheSourceChanges) {
  const std::string src = tmp / "cover.jpg";
  solid(300, 450, kRed).jpegsave(src.c_str());
  setMtime(src, 1700000000, 0);
  auto first = cache.Path(src);
  ASSERT_TRUE(first) << first.error().message;

  // Same size and time but garbage content: a second call must not decode.
  const auto size = fs::file_size(src);
  // The size was read before this line truncates the file. With path, size and time unchanged the
  // key is the same, and since this content cannot be decoded, success proves that the stored
  // thumbnail was used.
  std::ofstream(src, std::ios::binary | std::ios::trunc) << std::string(size, 'x');
  setMtime(src, 1700000000, 0);
  auto second = cache.Path(src);
  ASSERT_TRUE(second) << second.error().message;
  EXPECT_EQ(*second, *first);

  // Rewritten in place: a new thumbnail with the new picture, the old one stays.
  solid(300, 450, kBlue).jpegsave(src.c_str());
  // The time moves forward explicitly, so the key changes even if the new JPEG happens to have the
  // same size.
  setMtime(src, 1700000100, 0);
  auto third = cache.Path(src);
  ASSERT_TRUE(third) << third.error().message;
  EXPECT_NE(*third, *first);
  EXPECT_TRUE(fs::exists(*first));
  EXPECT_TRUE(near(pixel(*third, 10, 10), kBlue));
  EXPECT_TRUE(near(pixel(*first, 10, 10), kRed));
}

TEST_F(ThumbTest, WriteFailuresRemoveTheTemporaryFile) {
  const std::string src = tmp / "cover.png";
  solid(300, 450, kRed).write_to_file(src.c_str());
  auto key = cache.Key(src);
  ASSERT_TRUE(key);
  // The destination is a non-empty folder: the rename fails.
  fs::create_directories(tmp.path / "thumbnails" / (*key + ".jpg") / "x");
  auto dest = (tmp.path / "thumbnails" / (*key + ".jpg")).string();
  // Calling Generate directly puts the failure at the last step, when the thumbnail is already
  // written under its temporary name and has to be removed again.
  EXPECT_FALSE(thumb::Generate(cache, src, dest));
  EXPECT_EQ(countTemp(tmp.path / "thumbnails"), 0u);

  // The cache folder cannot be created.
  std::ofstream(tmp / "blocker") << "file";
  // The path is taken by a regular file, which stops folder creation even for root, unlike
  // permission bits.
  Cache blocked{tmp / "blocker", 600, 900};
  EXPECT_FALSE(blocked.Path(src));
}

// A cover that is no regular file (a FIFO that would wait for a writer, an
// endless device) fails at once through every entry point, leaving nothing.
TEST_F(ThumbTest, SpecialFilesFailAtOnce) {
  ASSERT_EQ(::mkfifo((tmp / "fifo.jpg").c_str(), 0644), 0);
  fs::create_symlink(tmp / "fifo.jpg", tmp / "link-to-fifo.jpg");
  fs::create_symlink("/dev/zero", tmp / "zero.jpg");
  fs::create_directories(tmp / "folder.jpg");
  for (const char* name : {"fifo.jpg", "link-to-fifo.jpg", "zero.jpg", "folder.jpg"}) {
    SCOPED_TRACE(name);
    const std::string src = tmp / name;
    // The calls run on another thread so that a blocking open shows up as a timeout and does not
    // hang the whole test run. The captured references stay valid because the result is collected
    // within the same iteration.
    auto run = std::async(std::launch::async, [&] {
      return std::make_pair(cache.Path(src).has_value(), thumb::Generate(cache, src, tmp / "out.jpg").has_value());
    });
    // Leaving the scope normally would not help after a timeout: the destructor of a future from
    // std::async waits for its thread.
    if (run.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      ADD_FAILURE() << "blocked on " << name;
      std::quick_exit(1);  // the worker is stuck in open() for good
    }
    auto [path, generated] = run.get();
    EXPECT_FALSE(path);
    EXPECT_FALSE(generated);
  }
  EXPECT_FALSE(fs::exists(tmp / "out.jpg"));
  EXPECT_EQ(countTemp(tmp.path / "thumbnails"), 0u);
}
