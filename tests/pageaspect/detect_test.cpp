// Stacked-page detection on real image files made here with libvips (single
// pages, stacks with white gutters, stacks without gutters, noisy art), the
// decode caps, and the sampler over a real library and database.
#include "pageaspect/detect.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <cmath>
#include <filesystem>

#include "pageaspect/sampler.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "scanner/scanner.hpp"
#include "storage/storage.hpp"
#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"
#include "thumb/cache.hpp"
#include "util/log.hpp"

namespace korvel::pageaspect {
namespace {

namespace fs = std::filesystem;
using vips::VImage;

enum class Art { Smooth, Noisy };

// One page of art: smooth drawing-like shading, with grain over every pixel or not.
VImage pageArt(int w, int h, Art art, int seed) {
  // The seed changes both frequencies, so neighbouring pages of a stack carry different patterns
  // and do not run on into each other at the join.
  VImage s = VImage::sines(w, h, VImage::option()->set("hfreq", 2.0 + seed)->set("vfreq", 3.0 + seed % 3));
  // Maps the sine range -1..1 to greys 30..210, which leaves pure white to the gutters in smooth
  // art.
  s = s.linear(90.0, 120.0);
  if (art == Art::Noisy)
    s = s + VImage::gaussnoise(w, h, VImage::option()->set("mean", 0.0)->set("sigma", 15.0)->set("seed", seed));
  return s;
}

// The gutter is painted over the art and adds no rows, so the image height stays the sum of the
// pages. With pages {1520, 1520} and gutter 40, rows 1500 to 1539 of 3040 are white.
struct Stack {
  int w = 600;
  std::vector<int> pages;  // height of each page
  int gutter = 0;          // white rows centred on each page boundary
  Art art = Art::Smooth;
};

// Writes the stacked image; returns the rows of each page boundary.
std::vector<int> writeStack(const fs::path& path, const Stack& s) {
  std::vector<VImage> parts;
  std::vector<int> bounds;
  int y = 0;
  for (size_t i = 0; i < s.pages.size(); ++i) {
    parts.push_back(pageArt(s.w, s.pages[i], s.art, int(i)));
    y += s.pages[i];
    // The end of the last page is the image's bottom edge, not a boundary: {912, 912, 912} gives
    // 912 and 1824.
    if (i + 1 < s.pages.size()) bounds.push_back(y);
  }
  VImage im = parts[0];
  for (size_t i = 1; i < parts.size(); ++i) im = im.join(parts[i], VIPS_DIRECTION_VERTICAL);
  // The art is floating point up to here. The cast clips grain that falls outside 0..255.
  im = im.cast(VIPS_FORMAT_UCHAR);
  // Copies the grey band into three equal ones and tags the result as sRGB, so that it is saved as
  // a colour image.
  im = im.bandjoin(im).bandjoin(im).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  if (s.gutter > 0) {
    // draw_rect changes pixels in place, while the image so far is a pipeline that has not been
    // computed. It must be rendered into memory first.
    im = im.copy_memory();
    for (int b : bounds)
      im.draw_rect(std::vector<double>{255, 255, 255}, 0, b - s.gutter / 2, s.w, s.gutter,
                   VImage::option()->set("fill", true));
  }
  fs::create_directories(path.parent_path());
  im.write_to_file(path.c_str());
  return bounds;
}

// Initialises imaging once before the first test runs, since both the image builders and the
// detector need it.
class Vips : public ::testing::Environment {
 public:
  void SetUp() override { thumb::InitImaging(); }
};
// Registration happens while statics are initialised, ahead of the test run. GoogleTest takes
// ownership of the object, so nothing here deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Vips);

TEST(PageAspect, DetectsStackedPages) {
  struct Case {
    std::string name, file;
    Stack stack;
    // -1 means stacked with no single right count; minPages and maxPages then bound the answer.
    int pages;          // expected; 0: not stacked
    double aspect = 0;  // expected page aspect when exact
    int minPages = 0;   // for stacks without a true answer: a range
    int maxPages = 0;
  };
  // The expected aspect is the mean page height over the width: 840 / 600 = 1.40, and for the
  // uneven pages (900 + 960 + 930) / 3 / 600 = 1.55. The strip is 12000 / 800 = 15 widths tall, so
  // 8 to 13 pages means mean aspects of about 1.88 down to 1.15.
  const std::vector<Case> cases = {
      {"single page", "single.jpg", {1000, {1450}}, 0},
      {"two pages, gutter at 1520", "two.png", {1000, {1520, 1520}, 40}, 2, 1.52},
      {"three pages", "three.jpg", {600, {912, 912, 912}, 24}, 3, 1.52},
      {"four pages", "four.webp", {600, {840, 840, 840, 840}, 24}, 4, 1.40},
      {"five pages", "five.png", {500, {760, 760, 760, 760, 760}, 20}, 5, 1.52},
      {"three pages of noisy art", "noisy.png", {600, {912, 912, 912}, 24, Art::Noisy}, 3, 1.52},
      {"uneven pages", "uneven.tif", {600, {900, 960, 930}, 30}, 3, 2790.0 / 3 / 600},
      {"no gutters, 800 x 12000", "strip.jpg", {800, {12000}}, -1, 0, 8, 13},
  };
  testing::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = dir / c.file;
    const auto bounds = writeStack(path, c.stack);
    // An aspect of 0 forces nothing and leaves the detector to find the page height itself.
    auto d = DetectWith(path.string(), 0);
    ASSERT_TRUE(d) << d.error().message;
    int h = 0;
    for (int p : c.stack.pages) h += p;
    EXPECT_EQ(d->Width, c.stack.w);
    EXPECT_EQ(d->Height, h);
    // An image that is not stacked still reports its size, but no cuts and an empty format.
    if (c.pages == 0) {
      EXPECT_EQ(d->Pages, 0);
      EXPECT_TRUE(d->Cuts.empty());
      EXPECT_EQ(d->Format, "");
      continue;
    }
    // The format is a format name, not the file extension, so jpg and tif need mapping. The others
    // match their extension without the dot.
    EXPECT_EQ(d->Format, path.extension() == ".jpg"   ? "jpeg"
                         : path.extension() == ".tif" ? "tiff"
                                                      : path.extension().string().substr(1));
    EXPECT_EQ(int(d->Cuts.size()), d->Pages - 1);
    EXPECT_GT(d->Score, 0);
    if (c.pages < 0) {
      EXPECT_GE(d->Pages, c.minPages);
      EXPECT_LE(d->Pages, c.maxPages);
      int from = 0;
      for (int cut : d->Cuts) {
        // Each page from the top down to a cut must be at least 1.15 widths tall, which is 920
        // rows at a width of 800.
        EXPECT_GE(double(cut - from) / c.stack.w, 1.15) << cut;
        from = cut;
      }
      continue;
    }
    EXPECT_EQ(d->Pages, c.pages);
    EXPECT_NEAR(d->PageAspect, c.aspect, 1e-9);
    ASSERT_EQ(d->Cuts.size(), bounds.size());
    // Half a gutter either way is accepted: for two.png, with its boundary at 1520, a cut from
    // 1500 to 1540 passes.
    for (size_t i = 0; i < bounds.size(); ++i) {
      // On the gutter (its first white row up to the first art row after it).
      EXPECT_GE(d->Cuts[i], bounds[i] - c.stack.gutter / 2) << "cut " << i;
      EXPECT_LE(d->Cuts[i], bounds[i] + c.stack.gutter / 2) << "cut " << i;
    }
  }
}

TEST(PageAspect, ForcedAspectLimitsThePeriodsAndSkipsEvenSplits) {
  testing::TempDir dir;
  const fs::path path = dir / "two.png";
  writeStack(path, {1000, {1520, 1520}, 40});
  // The real aspect is 1.52, so a forced 1.5 need not be exact. With the same 3 % margin as the
  // 1.2 case below, it allows 1455 to 1545 rows, and 1520 lies inside.
  auto near = DetectWith(path.string(), 1.5);
  ASSERT_TRUE(near);
  EXPECT_EQ(near->Pages, 2);
  // 1.2 allows periods of 1164 to 1236 rows only: no split of 3040 rows
  // leaves every page plausible, and the even split in two is not tried.
  auto off = DetectWith(path.string(), 1.2);
  ASSERT_TRUE(off);
  // 3040 / 1236 is 2.46 and 3040 / 1164 is 2.61, so no whole number of pages fits the window.
  EXPECT_EQ(off->Pages, 0);

  // The window on a profile alone: a uniform profile with one boundary row.
  const int w = 100, h = 304;
  // Both vectors hold one value per image row. Row 152 is the middle of 304, and cutting there
  // gives two pages of aspect 1.52.
  Profile p{std::vector<double>(h, 0.1), std::vector<double>(h, 0.0)};
  p.uniform[152] = 1;
  p.edge[152] = 1;
  const Detection free = detectProfile(p, w, h, 0);
  EXPECT_EQ(free.Pages, 2);
  EXPECT_EQ(free.Cuts, std::vector<int>{152});
  // 2.3 widths of 100 are 230 rows, so 229 is the tallest image still refused for its height.
  EXPECT_EQ(detectProfile(p, w, 229, 0).Pages, 0) << "less than 2.3 widths is never stacked";
  // A single row is the smallest profile tried and must come back as not stacked.
  EXPECT_EQ(detectProfile(Profile{{1}, {0}}, w, 1, 0).Pages, 0);
  const Detection flat = detectProfile(Profile{std::vector<double>(h, 0), std::vector<double>(h, 0)}, w, h, 0);
  EXPECT_EQ(flat.Pages, 0) << "a base score of 0";
}

TEST(PageAspect, DecodeIsRefusedPastItsCaps) {
  testing::TempDir dir;
  const fs::path png = dir / "tall.png";
  writeStack(png, {200, {600}});
  const fs::path interlaced = dir / "interlaced.png";
  // An interlaced PNG spreads each region over several passes, so it cannot be decoded row by row
  // from top to bottom. This copy has the same pixels as the plain one, so only the way of
  // decoding differs between the two cases.
  VImage::new_from_file(png.c_str()).pngsave(interlaced.c_str(), VImage::option()->set("interlace", true));
  const fs::path text = dir.Write("notes.jpg", "not an image at all");
  const fs::path cut = dir / "cut.jpg";
  {
    writeStack(dir / "whole.jpg", {200, {600}});
    // Half of the bytes keep the JPEG header but lose part of the pixel data. The detector must
    // report that as an error, not judge a partly decoded picture.
    std::string bytes = testing::ReadFile(dir / "whole.jpg");
    dir.Write("cut.jpg", bytes.substr(0, bytes.size() / 2));
  }
  struct Case {
    std::string name;
    fs::path file;
    DecodeLimits limits;
    bool ok;
  };
  // The page is 200 x 600, or 120000 pixels, just over this limit. Its 600 rows likewise pass the
  // cap of 500 set below. Each limit is changed alone, so a refusal can be traced to it.
  DecodeLimits fewPixels;
  fewPixels.max_pixels = 100000;
  DecodeLimits fewRows;
  fewRows.max_height = 500;
  DecodeLimits smallWhole;
  smallWhole.whole_decode_limit = 100000;
  const Case cases[] = {
      {"within the caps", png, {}, true},
      {"too many pixels", png, fewPixels, false},
      {"too many rows", png, fewRows, false},
      {"interlaced PNG, decoded whole, past the cap", interlaced, smallWhole, false},
      {"plain PNG streams under the same cap", png, smallWhole, true},
      {"not an image", text, {}, false},
      {"truncated JPEG", cut, {}, false},
      {"missing file", dir / "none.png", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DetectWith(c.file.string(), 0, c.limits);
    EXPECT_EQ(bool(d), c.ok) << (d ? "" : d.error().message);
  }
}

TEST(PageAspect, MedianAndSpread) {
  EXPECT_EQ(Median({}), 0);
  // The input is unsorted. In order it is 1.50, 1.51, 1.52, 1.53, 1.90, and the outlier 1.90 does
  // not move the middle.
  EXPECT_EQ(Median({1.90, 1.50, 1.53, 1.51, 1.52}), 1.52);
  EXPECT_EQ(Median({1.4, 1.6}), 1.6) << "the upper middle of an even count";
  std::vector<std::string> thirty;
  for (int i = 0; i < 30; ++i) thirty.push_back(std::to_string(i));
  // Twelve picks out of 30 lie 2.5 apart, rounded down: pick 1 is index 2, pick 2 is index 5, pick
  // 11 is index 27. Input order is kept.
  EXPECT_EQ(Spread(thirty),
            (std::vector<std::string>{"0", "2", "5", "7", "10", "12", "15", "17", "20", "22", "25", "27"}));
  std::vector<std::string> five{"a", "b", "c", "d", "e"};
  // A list shorter than twelve comes back whole, without repeats.
  EXPECT_EQ(Spread(five), five);
}

// Gives each test a fresh database and an empty library folder. The repositories are built from
// f.db, so f has to stay declared before them. The logger writes to sink, where tests read what a
// pass reported.
class SamplerTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  testing::TempDir lib;
  std::shared_ptr<repository::MangaRepository> mangas = std::make_shared<repository::MangaRepository>(f.db);
  std::shared_ptr<repository::ChapterRepository> chapters = std::make_shared<repository::ChapterRepository>(f.db);
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  std::shared_ptr<util::Logger> log = std::make_shared<util::Logger>(sink);

  std::shared_ptr<const storage::Storage> store() {
    return std::make_shared<const storage::Storage>(*storage::Storage::New(lib.Str()));
  }
  // Dereferences the lookup unchecked, so the slug must already be in the database, which here
  // means after a successful scan.
  int64_t idOf(const std::string& slug) { return mangas->GetBySlug(util::Context(), slug)->ID; }
  // 0 is a series not measured yet, -1 one that was measured without enough stacked files, and a
  // positive value the page aspect.
  double aspectOf(const std::string& slug) { return *mangas->PageAspect(util::Context(), idOf(slug)); }
};

TEST_F(SamplerTest, MeasuresDueSeriesOnce) {
  // Five stacked files of 1.52 (two pages of 456 rows at 300 wide), spread over two chapters.
  for (int i = 0; i < 5; ++i)
    writeStack(lib / fmt::format("Stacked/Ch {}/{:03}.png", 1 + i / 3, i), {300, {456, 456}, 16});
  // Two stacked files only, among single pages: too few.
  for (int i = 0; i < 4; ++i)
    writeStack(lib / fmt::format("Few/Ch 1/{:03}.png", i), i < 2 ? Stack{300, {456, 456}, 16} : Stack{300, {450}});
  writeStack(lib / "Later/Ch 1/001.png", {300, {456, 456}, 16});
  util::Context ctx;
  scanner::Scanner sc(lib.Str(), mangas, chapters);
  ASSERT_TRUE(sc.Scan(ctx));

  Sampler s(mangas, chapters, store(), log);
  s.RunOnce(ctx);
  // Two pages of 456 rows make 912 rows at width 300, and 456 / 300 = 1.52.
  EXPECT_NEAR(aspectOf("stacked"), 1.52, 1e-9);
  EXPECT_EQ(aspectOf("few"), -1);
  EXPECT_EQ(aspectOf("later"), -1) << "three series a pass: this one too";
  EXPECT_TRUE(sink->Contains("page_aspect_measured")) << sink->Lines()[0];
  EXPECT_TRUE(sink->Contains("stacked_files=5"));

  // Measured once: nothing is due any more, values stay.
  ASSERT_TRUE(mangas->SetPageAspect(ctx, idOf("later"), 1.7));
  // No file here has an aspect of 1.7, so finding it again after this pass proves that the series
  // was not measured anew.
  s.RunOnce(ctx);
  EXPECT_EQ(aspectOf("later"), 1.7);
}

TEST_F(SamplerTest, StoppingServerLeavesTheSeriesUnmeasured) {
  for (int i = 0; i < 4; ++i) writeStack(lib / fmt::format("Stacked/Ch 1/{:03}.png", i), {300, {456, 456}, 16});
  util::Context ctx;
  scanner::Scanner sc(lib.Str(), mangas, chapters);
  ASSERT_TRUE(sc.Scan(ctx));
  Sampler s(mangas, chapters, store(), log);
  util::Context stopped;
  stopped.Cancel();
  // The cancelled context is tried both on one series directly and through a whole pass.
  s.MeasureOne(stopped, repository::MangaToMeasure{idOf("stacked"), "Stacked", "stacked"});
  s.RunOnce(stopped);
  // Still 0 and not -1: an interrupted measurement must not count as a result, or the series would
  // no longer be due in the next pass.
  EXPECT_EQ(aspectOf("stacked"), 0);
  // A page file that left the library root through a link is not read.
  fs::remove(lib / "Stacked/Ch 1/000.png");
  testing::TempDir outside;
  writeStack(outside / "x.png", {300, {456, 456}, 16});
  // The link has the name of a scanned page and leads to a valid stacked image. Only its place
  // outside the library can exclude it, which leaves three of the four files.
  fs::create_symlink(outside / "x.png", lib / "Stacked/Ch 1/000.png");
  s.RunOnce(ctx);
  EXPECT_TRUE(sink->Contains("sampled=3")) << (sink->Lines().empty() ? "" : sink->Lines().back());
  EXPECT_NEAR(aspectOf("stacked"), 1.52, 1e-9);
}

}  // namespace
}  // namespace korvel::pageaspect
