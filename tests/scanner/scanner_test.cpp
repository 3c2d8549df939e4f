// The scanner over real folder trees and real image files (made with libvips),
// writing to a real, migrated database.
#include "scanner/scanner.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <set>

#include "database/sqlite.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"
#include "util/log.hpp"

namespace korvel::scanner {
namespace {
namespace fs = std::filesystem;

// libvips must be initialised before the first image is made; an environment does this once for
// the whole program instead of once per test.
class VipsEnv : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(VIPS_INIT("test_scanner"), 0); }
};
// Initialising this constant registers the environment before main runs the tests. GoogleTest
// takes ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new VipsEnv);

// Low byte first: 300 is 0x012C and gives the bytes 2C 01.
std::string le16(uint16_t v) { return std::string{char(v & 255), char(v >> 8)}; }
// The low half goes first as well: 70000 is 0x00011170 and gives 70 11 01 00.
std::string le32(uint32_t v) { return le16(uint16_t(v & 0xFFFF)) + le16(uint16_t(v >> 16)); }

// Every test gets its own database, library folder and log sink. Members are built in the order
// they are declared, so the repositories must follow `f`, and the scanner must come after all that
// it is given.
class ScannerTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  testing::TempDir lib;
  util::Context ctx;
  std::shared_ptr<repository::MangaRepository> mangas = std::make_shared<repository::MangaRepository>(f.db);
  std::shared_ptr<repository::ChapterRepository> chapters = std::make_shared<repository::ChapterRepository>(f.db);
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  Scanner scanner{lib.Str(), mangas, chapters, std::make_shared<util::Logger>(sink)};

  // Writes an image of the given size; the format follows `format`, not the file name.
  void image(const fs::path& rel, int w, int h, const char* format = nullptr) {
    auto path = lib / rel;
    fs::create_directories(path.parent_path());
    std::string suffix = format ? format : path.extension().string();
    if (suffix == ".bmp") {
      // The info header adds up to 40 bytes (4 + 4 + 4 + 2 + 2 + 24), and the 14 bytes before it
      // make 54, used both as file size and as pixel offset. No pixel data follows, so a width or
      // height found by the scan must come from the header.
      std::string dib = le32(40) + le32(w) + le32(h) + le16(1) + le16(24) + std::string(24, '\0');
      lib.Write(rel, "BM" + le32(54) + le32(0) + le32(54) + dib);
      return;
    }
    auto img = vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3));
    void* buf = nullptr;
    size_t len = 0;
    // The suffix picks the encoder, so a PNG can be stored under a .jpg name. The buffer is
    // allocated by GLib and belongs to the caller: it is copied into the file content, then
    // released with g_free.
    img.write_to_buffer(suffix.c_str(), &buf, &len);
    lib.Write(rel, std::string(static_cast<const char*>(buf), len));
    g_free(buf);
  }
  // All these pages are 10 by 20 PNG images, the size that later Width and Height checks rely on.
  void pages(const std::string& chapterDir, std::initializer_list<const char*> names) {
    for (auto n : names) image(fs::path(chapterDir) / n, 10, 20, ".png");
  }

  Result scan() {
    auto r = scanner.Scan(ctx);
    EXPECT_TRUE(r) << r.error().message;
    // A failed scan is recorded as a test failure, but the test goes on with an empty Result
    // instead of dereferencing an error.
    return r ? *r : Result{};
  }
  // Looks up by slug, not by folder name: "Night Train" is found as "night-train". A missing
  // series fails the test and gives an empty record.
  repository::Manga manga(const std::string& slug) {
    auto m = mangas->GetBySlug(ctx, slug);
    EXPECT_TRUE(m) << slug;
    return m ? *m : repository::Manga{};
  }
  int64_t count(const std::string& table) {
    auto c = f.db->Acquire();
    // The table name is pasted into the SQL and the result is dereferenced unchecked, so callers
    // must pass the name of an existing table.
    return *c.QueryInt("SELECT COUNT(*) FROM " + table);
  }
  void exec(const std::string& sql) {
    auto c = f.db->Acquire();
    ASSERT_TRUE(c.Exec(sql));
  }
};

TEST_F(ScannerTest, EmptyAndMissingRoot) {
  auto r = scan();
  EXPECT_EQ(r.MangasScanned, 0);
  EXPECT_TRUE(r.Warnings.empty());
  // A root that does not exist counts as an empty library, unlike a root that is a plain file,
  // which UnreadableRootIsAnError expects to fail. No logger is passed here, so that argument is
  // optional.
  Scanner missing{(lib / "nope").string(), mangas, chapters};
  auto m = missing.Scan(ctx);
  ASSERT_TRUE(m);
  EXPECT_EQ(m->ChaptersScanned, 0);
  EXPECT_TRUE(m->Warnings.empty());
}

TEST_F(ScannerTest, FolderRules) {
  pages(".kr-tmp/Hidden/Chapter 1", {"1.png"});
  pages(".other/Ch 1", {"1.png"});
  pages("Loose", {"1.png"});  // pages directly in the series folder
  // Chapter folders without images are a different case from "Loose", which has no chapter folders
  // at all: "Empty" still gets a series row, "Loose" does not.
  fs::create_directories(lib / "Empty/Chapter 1");
  lib.Write("Empty/Chapter 2/notes.txt", "x");
  pages("Night Train/Chapter 1", {"1.png", "2.png", "10.png"});
  pages("Night Train/.hidden chapter", {"1.png"});
  fs::create_directories(lib / "Night Train/Chapter 1/sub");
  lib.Write("Night Train/Chapter 1/readme.txt", "x");
  lib.Write("Night Train/Chapter 2/.dot.png", "not really a png");  // page files are not filtered by a dot
  lib.Write("stray.png", "x");

  auto r = scan();
  // Counts series with at least one usable chapter, so "Empty" is left out here although it has a
  // row in the table.
  EXPECT_EQ(r.MangasScanned, 1);
  EXPECT_EQ(r.ChaptersScanned, 2);
  // Warnings follow the series names, with those of single chapters before the one for their
  // series. Hidden folders and the stray files cause none.
  EXPECT_EQ(r.Warnings, (std::vector<std::string>{
                            R"(chapter "Chapter 1" of manga "Empty" has no images, skipped)",
                            R"(chapter "Chapter 2" of manga "Empty" has no images, skipped)",
                            R"(manga "Empty" had only empty chapter directories, no chapters registered)",
                            R"(manga "Loose" has no chapter subdirectories, skipped)",
                        }));
  EXPECT_EQ(count("mangas"), 2);  // Empty and Night Train
  auto empty = manga("empty");
  EXPECT_TRUE(chapters->ListByManga(ctx, empty.ID)->empty());
  EXPECT_TRUE(mangas->GetBySlug(ctx, "loose").error().Is(ErrorKind::NotFound));
  EXPECT_TRUE(mangas->GetBySlug(ctx, "hidden").error().Is(ErrorKind::NotFound));

  auto nt = manga("night-train");
  EXPECT_EQ(nt.Title, "Night Train");
  EXPECT_EQ(nt.TitleNormalized, "night train");
  auto chs = *chapters->ListByManga(ctx, nt.ID);
  ASSERT_EQ(chs.size(), 2u);
  EXPECT_EQ(chs[0].DirectoryPath, "Night Train/Chapter 1");
  EXPECT_EQ(chs[0].ChapterKey, "1");
  EXPECT_EQ(chs[0].PageCount, 3);
  auto ps = *chapters->ListPages(ctx, chs[0].ID);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[0].Filename, "1.png");
  EXPECT_EQ(ps[1].Filename, "2.png");
  // Pages are in natural order; plain text order would put "10.png" before "2.png".
  EXPECT_EQ(ps[2].Filename, "10.png");
  // Page indexes start at 0.
  EXPECT_EQ(ps[2].PageIndex, 2);
  EXPECT_EQ(ps[2].Width, 10);
  EXPECT_EQ(ps[2].Height, 20);
  EXPECT_EQ(ps[2].MimeType, "image/png");
  EXPECT_EQ(ps[2].FileSize, static_cast<int64_t>(fs::file_size(lib / "Night Train/Chapter 1/10.png")));
  auto dot = *chapters->ListPages(ctx, chs[1].ID);
  ASSERT_EQ(dot.size(), 1u);
  EXPECT_EQ(dot[0].Width, 0);  // unreadable header: still a page

  EXPECT_TRUE(sink->Contains("library_manga_scanned"));
  EXPECT_TRUE(sink->Contains("chapters=2"));
}

// Series are read ahead on several threads: what is written and reported
// still follows the folder names, however the reads finish.
TEST_F(ScannerTest, ManySeriesAreWrittenAndReportedInNameOrder) {
  std::vector<std::string> want;
  int withChapters = 0;
  for (int i = 0; i < 60; ++i) {
    // The number is padded to two digits so that text order and natural order agree, which lets
    // `want` be filled in loop order.
    const std::string name = fmt::format("S{:02}", i);
    // True for 3, 10 and so on up to 59: nine series with loose pages among 51 with a chapter, so
    // the warnings come from all along the list.
    if (i % 7 == 3) {
      image(fs::path(name) / "loose.bmp", 4, 4);
      want.push_back(fmt::format(R"(manga "{}" has no chapter subdirectories, skipped)", name));
    } else {
      image(fs::path(name) / "Chapter 1" / "1.bmp", 4, 4);
      ++withChapters;
    }
  }
  auto r = scan();
  EXPECT_EQ(r.MangasScanned, withChapters);
  EXPECT_EQ(r.Warnings, want);
  auto all = mangas->List(ctx, "");
  ASSERT_TRUE(all);
  ASSERT_EQ(static_cast<int>(all->size()), withChapters);
  // Ids that rise along the list show that the rows were inserted in that same order, not in the
  // order in which the reads ended.
  for (size_t i = 1; i < all->size(); ++i) EXPECT_LT((*all)[i - 1].ID, (*all)[i].ID) << (*all)[i].Title;
  // A second scan skips everything and reports the same.
  auto again = scan();
  EXPECT_EQ(again.MangasScanned, withChapters);
  EXPECT_EQ(again.Warnings, want);
}

TEST_F(ScannerTest, ChapterKeysAndOrder) {
  // The folders are created in reverse, so neither creation order nor text order, which would give
  // 1, 10, 2, can produce the expected result.
  pages("S/Chapter 10", {"1.png"});
  pages("S/Chapter 2", {"1.png"});
  pages("S/Chapter 1", {"1.png"});
  scan();
  auto chs = *chapters->ListByManga(ctx, manga("s").ID);
  std::vector<std::string> keys;
  for (auto& c : chs) keys.push_back(c.ChapterKey);
  EXPECT_EQ(keys, (std::vector<std::string>{"1", "2", "10"}));
  // The cover comes from the first chapter in number order, although that folder was made last.
  EXPECT_EQ(manga("s").CoverPath, "S/Chapter 1/1.png");
}

TEST_F(ScannerTest, DuplicateKeysAreOneChapterFromTheLaterFolder) {
  pages("S/Chapter 1", {"a.png"});
  pages("S/Chapter 1 bis", {"b.png", "c.png"});
  auto r = scan();
  // Counts the folders read, not the rows: both names give the key "1" and share one chapter row.
  EXPECT_EQ(r.ChaptersScanned, 2);
  auto chs = *chapters->ListByManga(ctx, manga("s").ID);
  ASSERT_EQ(chs.size(), 1u);
  EXPECT_EQ(chs[0].DirectoryPath, "S/Chapter 1 bis");
  auto ps = *chapters->ListPages(ctx, chs[0].ID);
  // The later folder's pages replace those of the earlier one; the two sets are not merged.
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Filename, "b.png");
}

TEST_F(ScannerTest, CoversExplicitFallbackAndLocked) {
  pages("S/Chapter 2", {"1.png"});
  // The lower chapter and the lower page are both created last, so the fallback "S/Chapter
  // 1/3.png" can only come from sorting.
  pages("S/Chapter 1", {"5.png", "3.png"});
  image("S/cover.png", 4, 4);
  scan();
  EXPECT_EQ(manga("s").CoverPath, "S/cover.png");

  fs::remove(lib / "S/cover.png");
  scan();
  EXPECT_EQ(manga("s").CoverPath, "S/Chapter 1/3.png");

  // A cover set by hand is locked: neither a new cover file in the series folder nor its removal
  // may change it in the scans that follow.
  ASSERT_TRUE(mangas->SetCover(ctx, manga("s").ID, "S/Chapter 2/1.png"));
  image("S/cover.jpg", 4, 4);
  scan();
  EXPECT_EQ(manga("s").CoverPath, "S/Chapter 2/1.png");
  fs::remove(lib / "S/cover.jpg");
  scan();
  EXPECT_EQ(manga("s").CoverPath, "S/Chapter 2/1.png");
}

TEST_F(ScannerTest, RenamesAndHandEnteredFields) {
  pages("Night Train/Chapter 1", {"1.png"});
  scan();
  auto before = manga("night-train");
  ASSERT_TRUE(mangas->SetManualMetadata(
      ctx, before.ID, {{"title", "Le Train"}, {"author", "Moi"}, {"description", "Une histoire"}}, {"Drame"}, true));
  ASSERT_TRUE(mangas->SetArchived(ctx, before.ID, true));

  // Only the letter case changes, so the slug and with it the row stay the same. The scan updates
  // Title and the chapter paths, while the hand-entered values remain in the fields shown to
  // readers.
  fs::rename(lib / "Night Train", lib / "NIGHT TRAIN");  // same slug
  scan();
  auto after = manga("night-train");
  EXPECT_EQ(after.ID, before.ID);
  EXPECT_EQ(after.Title, "NIGHT TRAIN");
  EXPECT_EQ(after.DisplayTitle, "Le Train");
  EXPECT_EQ(after.Author, "Moi");
  EXPECT_EQ(after.Description, "Une histoire");
  EXPECT_EQ(after.Genres, std::vector<std::string>{"Drame"});
  EXPECT_EQ(after.MetadataLocked, (std::vector<std::string>{"title", "author", "genres", "description"}));
  // The archived mark is tied to the id, so it survives the rename too.
  EXPECT_EQ(*mangas->ArchivedIDs(ctx), std::set<int64_t>{before.ID});
  EXPECT_EQ(chapters->ListByManga(ctx, after.ID)->at(0).DirectoryPath, "NIGHT TRAIN/Chapter 1");

  fs::rename(lib / "NIGHT TRAIN", lib / "Night Express");  // new slug: a new record, the old one stays
  scan();
  EXPECT_NE(manga("night-express").ID, before.ID);
  // A scan does not delete a series whose folder is gone. It just adds the row for the new slug.
  EXPECT_EQ(manga("night-train").ID, before.ID);
}

TEST_F(ScannerTest, JapaneseFoldersAreSeparateSeries) {
  pages("進撃の巨人/第1話", {"1.png"});
  pages("鬼滅の刃/第1話", {"1.png", "2.png"});
  auto r = scan();
  EXPECT_EQ(r.MangasScanned, 2);
  EXPECT_EQ(count("mangas"), 2);
  // Both chapter names contain the ASCII digit 1 and so share the key "1"; a key needs to be
  // unique only within its series.
  EXPECT_EQ(count("chapters"), 2);
  EXPECT_EQ(count("pages"), 3);
  // These names have no ASCII letters to build a readable slug from, so the test asks slugify for
  // it instead of spelling it out.
  auto a = manga(slugify("進撃の巨人"));
  EXPECT_EQ(a.Title, "進撃の巨人");
  EXPECT_EQ(a.CoverPath, "進撃の巨人/第1話/1.png");
  scan();  // stable across scans
  EXPECT_EQ(count("mangas"), 2);
}

TEST_F(ScannerTest, EveryFormatGetsItsSize) {
  struct Case {
    const char* file;
    const char* format;  // what is really written
    int w, h;
    const char* mime;
  };
  // Each file has a size of its own, so values landing on the wrong page would show. "07.jpg"
  // holds PNG data: its MIME type follows the name, while its 107 by 57 size follows the content.
  const Case cases[] = {
      {"01.jpg", ".jpg", 101, 51, "image/jpeg"},  {"02.png", ".png", 102, 52, "image/png"},
      {"03.gif", ".gif", 103, 53, "image/gif"},   {"04.webp", ".webp", 104, 54, "image/webp"},
      {"05.tif", ".tif", 105, 55, "image/tiff"},  {"06.bmp", ".bmp", 106, 56, "image/bmp"},
      {"07.jpg", ".png", 107, 57, "image/jpeg"},  {"08.JPEG", ".jpg", 108, 58, "image/jpeg"},
      {"09.apng", ".png", 109, 59, "image/apng"},
  };
  for (const auto& c : cases) image(fs::path("S/C1") / c.file, c.w, c.h, c.format);
  // The literal is split because \x1C takes in any hex digits after it, and the f of "ftypavif" is
  // one. The length 12 is given since the text starts with zero bytes, which would otherwise end
  // it at once.
  lib.Write("S/C1/10.avif", std::string("\0\0\0\x1C"
                                        "ftypavif",
                                        12) +
                                std::string(64, '\0'));
  scan();
  auto ch = chapters->ListByManga(ctx, manga("s").ID)->at(0);
  auto ps = *chapters->ListPages(ctx, ch.ID);
  // One more than the table: the AVIF file, which sorts last. It is kept as a page although the 64
  // zero bytes after its first box give no size.
  ASSERT_EQ(ps.size(), std::size(cases) + 1);
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].file);
    EXPECT_EQ(ps[i].Filename, cases[i].file);
    EXPECT_EQ(ps[i].Width, cases[i].w);
    EXPECT_EQ(ps[i].Height, cases[i].h);
    EXPECT_EQ(ps[i].MimeType, cases[i].mime);
  }
  EXPECT_EQ(ps.back().MimeType, "image/avif");
  EXPECT_EQ(ps.back().Width, 0);
  EXPECT_EQ(ps.back().Height, 0);
  EXPECT_GT(ps.back().FileSize, 0);
}

TEST_F(ScannerTest, PagesAreReplacedEachScanButEmptiedFoldersKeepTheirs) {
  pages("S/C1", {"1.png", "2.png"});
  scan();
  auto ch = chapters->ListByManga(ctx, manga("s").ID)->at(0);
  auto firstIDs = chapters->ListPages(ctx, ch.ID)->at(0).ID;
  scan();
  // Files written moments ago do not count as settled under the default SettleTime, so the second
  // scan reads the folder again and its pages get new ids.
  EXPECT_NE(chapters->ListPages(ctx, ch.ID)->at(0).ID, firstIDs);
  fs::remove(lib / "S/C1/1.png");
  fs::remove(lib / "S/C1/2.png");
  auto r = scan();
  // The chapter row and its two pages outlive the files: a folder without images is skipped, not
  // written as a chapter of zero pages.
  EXPECT_EQ(chapters->ListPages(ctx, ch.ID)->size(), 2u);
  // One warning for the chapter without images and one for the series left with only such
  // chapters, as in FolderRules.
  EXPECT_EQ(r.Warnings.size(), 2u);
}

TEST_F(ScannerTest, LargeSeriesSpanSeveralWritesAndRescansKeepCounts) {
  // More pages than one write takes, so series share writes and "Big" is split
  // between two: every chapter must still land under its own series.
  pages("A/C1", {"1.png"});
  // The one image really written for this series. The other 3,299 pages are hard links to it,
  // which is quick and which the scanner sees as regular files.
  image("Big/Chapter 1/1.png", 10, 20);
  const int perChapter = 1100;
  for (int c = 1; c <= 3; ++c)
    for (int p = 1; p <= perChapter; ++p) {
      auto dst = lib / ("Big/Chapter " + std::to_string(c)) / (std::to_string(p) + ".png");
      // This path is the link source itself; creating a link over an existing name would throw.
      if (c == 1 && p == 1) continue;
      fs::create_directories(dst.parent_path());
      fs::create_hard_link(lib / "Big/Chapter 1/1.png", dst);
    }
  pages("C/C1", {"1.png", "2.png"});

  // The second round must give the same counts, which shows that a rescan adds no duplicate rows.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto r = scan();
    EXPECT_EQ(r.MangasScanned, 3);
    EXPECT_EQ(r.ChaptersScanned, 5);
    EXPECT_TRUE(r.Warnings.empty());
    EXPECT_EQ(count("mangas"), 3);
    EXPECT_EQ(count("chapters"), 5);
    // 1 page in A, 3,300 in Big and 2 in C: 3,303 in all.
    EXPECT_EQ(count("pages"), 1 + 3 * perChapter + 2);
    auto big = manga("big");
    EXPECT_EQ(big.CoverPath, "Big/Chapter 1/1.png");
    auto chs = *chapters->ListByManga(ctx, big.ID);
    ASSERT_EQ(chs.size(), 3u);
    for (const auto& ch : chs) {
      EXPECT_EQ(ch.PageCount, perChapter) << ch.DirectoryPath;
      auto ps = *chapters->ListPages(ctx, ch.ID);
      ASSERT_EQ(ps.size(), static_cast<size_t>(perChapter));
      // In natural order "1100.png" is last; in text order it would be "999.png".
      EXPECT_EQ(ps.back().Filename, std::to_string(perChapter) + ".png");
      EXPECT_EQ(ps.back().Width, 10);
    }
    EXPECT_EQ(chapters->ListByManga(ctx, manga("c").ID)->at(0).PageCount, 2);
  }
  // One event per series, in visiting order.
  std::vector<std::string> scanned;
  for (const auto& line : sink->Lines())
    if (line.find("library_manga_scanned") != std::string::npos) scanned.push_back(line);
  // Three series in each of two scans, since the sink collects lines over the whole test. The
  // first three lines belong to the first scan, and the second of them is Big with its three
  // chapters.
  ASSERT_EQ(scanned.size(), 6u);
  EXPECT_NE(scanned[0].find("manga=A"), std::string::npos) << scanned[0];
  EXPECT_NE(scanned[1].find("chapters=3"), std::string::npos) << scanned[1];
  EXPECT_NE(scanned[2].find("manga=C"), std::string::npos) << scanned[2];
}

TEST_F(ScannerTest, SpecialFileNamedLikeAPageDoesNotBlockTheScan) {
  pages("S/C1", {"1.png"});
  // Opening a FIFO for reading waits for a writer unless it is opened non-blocking.
  ASSERT_EQ(::mkfifo((lib / "S/C1/2.png").c_str(), 0644), 0);
  auto r = scan();
  EXPECT_EQ(r.ChaptersScanned, 1);
  auto ps = *chapters->ListPages(ctx, chapters->ListByManga(ctx, manga("s").ID)->at(0).ID);
  // The FIFO is still listed, as its name has a page extension, but with width and file size 0
  // because nothing was read from it.
  ASSERT_EQ(ps.size(), 2u);
  EXPECT_EQ(ps[0].Width, 10);
  EXPECT_EQ(ps[1].Filename, "2.png");
  EXPECT_EQ(ps[1].Width, 0);
  EXPECT_EQ(ps[1].FileSize, 0);
}

// Pages that are links are read only when they stay inside the library: one
// leading out is listed (its name is all the scan knows) but never opened. A
// cover that is no regular file gives way to the first page.
TEST_F(ScannerTest, LinksOutOfTheLibraryAreNeverRead) {
  testing::TempDir outside;
  // image() writes only below the library root, so the picture is made there and then moved to the
  // other folder.
  image("elsewhere.png", 30, 40);  // inside the root, beside the series
  fs::rename(lib / "elsewhere.png", outside / "secret.png");
  pages("S/C1", {"1.png"});
  fs::create_symlink(outside / "secret.png", lib / "S/C1/2.png");
  // The target is relative and so resolves against the link's own folder, which keeps it inside
  // the library.
  fs::create_symlink("1.png", lib / "S/C1/3.png");
  ASSERT_EQ(::mkfifo((lib / "S/cover.png").c_str(), 0644), 0);
  auto r = scan();
  EXPECT_EQ(r.ChaptersScanned, 1);
  auto ps = *chapters->ListPages(ctx, chapters->ListByManga(ctx, manga("s").ID)->at(0).ID);
  ASSERT_EQ(ps.size(), 3u);
  EXPECT_EQ(ps[1].Filename, "2.png");
  EXPECT_EQ(ps[1].Width, 0);
  // Even the size of the target is withheld, so the row gives away nothing about a file outside
  // the library.
  EXPECT_EQ(ps[1].FileSize, 0);
  EXPECT_EQ(ps[2].Filename, "3.png");
  EXPECT_EQ(ps[2].Width, 10) << "a link inside the library is read";
  EXPECT_EQ(ps[2].Height, 20);
  EXPECT_EQ(manga("s").CoverPath, "S/C1/1.png");
}

TEST_F(ScannerTest, ScanMangaOneFolder) {
  pages("A/C1", {"1.png"});
  pages("B/C1", {"1.png"});
  auto r = scanner.ScanManga(ctx, "B");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->MangasScanned, 1);
  // Only B is indexed; A lies in the same library but was not asked for.
  EXPECT_EQ(count("mangas"), 1);
  // The argument must be one visible folder name directly below the root. "A/C1" exists on disk
  // and is still refused, because it is a path.
  for (std::string_view bad : {"", ".kr-tmp", "..", "A/C1", "../x"}) {
    SCOPED_TRACE(bad);
    auto e = scanner.ScanManga(ctx, bad);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(ErrorKind::Invalid));
    EXPECT_EQ(e.error().message.rfind("scan manga: nom de dossier invalide \"", 0), 0u) << e.error().message;
  }
  // A well-formed name gets past the name check and fails later, when the folder is read, hence
  // the different message.
  auto missing = scanner.ScanManga(ctx, "Nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message.rfind("read manga dir Nope: ", 0), 0u) << missing.error().message;
}

// A chapter added after a download: only it is written; the series' other
// chapters keep their rows and page ids (a reader may be inside one).
TEST_F(ScannerTest, ScanNewChapterLeavesTheOtherChaptersAlone) {
  pages("S/Chapter 1", {"1.png", "2.png"});
  pages("S/Chapter 2", {"1.png"});
  scan();
  // Joins the page ids of chapters 1 and 2 into one text. If a page row were deleted and written
  // again it would get a new id, so equal texts mean the rows were left alone. Chapter 3 is kept
  // out by the key filter.
  auto pageIDs = [&] {
    auto c = f.db->Acquire();
    return *c.QueryText(
        "SELECT group_concat(id) FROM (SELECT p.id FROM pages p JOIN chapters c ON c.id = p.chapter_id "
        "WHERE c.chapter_key IN ('1', '2') ORDER BY p.id)");
  };
  const auto ids = pageIDs();
  const auto cover = manga("s").CoverPath;

  pages("S/Chapter 3", {"1.png", "2.png", "3.png"});
  pages("S/Chapter 1-2", {"1.png"});  // a second copy of chapter 1: same key
  auto r = scanner.ScanNewChapter(ctx, "S", "Chapter 3");
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->ChaptersScanned, 1);
  EXPECT_EQ(pageIDs(), ids);  // the old page rows are the same rows
  // The three old pages and the three of Chapter 3. The page in "Chapter 1-2" is on disk too but
  // was not asked for, so it is not counted.
  EXPECT_EQ(count("pages"), 6);
  EXPECT_EQ(manga("s").CoverPath, cover);
  auto third = chapters->GetByMangaAndKey(ctx, manga("s").ID, "3");
  ASSERT_TRUE(third);
  EXPECT_EQ(third->DirectoryPath, "S/Chapter 3");
  EXPECT_EQ(third->PageCount, 3);

  // The copy would repoint chapter 1 and replace its pages: left for a full scan.
  r = scanner.ScanNewChapter(ctx, "S", "Chapter 1-2");
  ASSERT_TRUE(r) << r.error().message;
  // Leaving the copy alone is a success with a warning, not an error, so callers have to look at
  // Warnings to learn that nothing was written.
  EXPECT_EQ(r->ChaptersScanned, 0);
  ASSERT_EQ(r->Warnings.size(), 1u);
  EXPECT_NE(r->Warnings[0].find("left for a full scan"), std::string::npos) << r->Warnings[0];
  EXPECT_EQ(chapters->GetByMangaAndKey(ctx, manga("s").ID, "1")->DirectoryPath, "S/Chapter 1");
  EXPECT_EQ(count("pages"), 6);
  // Once the first copy is gone, the second takes its place.
  fs::remove_all(lib / "S/Chapter 1");
  r = scanner.ScanNewChapter(ctx, "S", "Chapter 1-2");
  ASSERT_TRUE(r) << r.error().message;
  // The folder stored for key 1 no longer exists, so the very call that was declined before now
  // points the row at the copy.
  EXPECT_EQ(chapters->GetByMangaAndKey(ctx, manga("s").ID, "1")->DirectoryPath, "S/Chapter 1-2");

  // A series not indexed yet is read whole.
  pages("T/Chapter 1", {"1.png"});
  pages("T/Chapter 2", {"1.png"});
  r = scanner.ScanNewChapter(ctx, "T", "Chapter 2");
  ASSERT_TRUE(r) << r.error().message;
  // Only Chapter 2 was named, yet both are counted, because a series without a row is scanned as a
  // whole.
  EXPECT_EQ(r->ChaptersScanned, 2);
  // Both names are checked on their own: an empty or hidden series folder, an empty chapter, and a
  // path in either place are refused.
  for (auto [folder, chapter] : std::vector<std::pair<std::string, std::string>>{
           {"", "C"}, {"S", ""}, {".kr-tmp", "job-1"}, {"S", "../T"}, {"../x", "C"}}) {
    SCOPED_TRACE(folder + "|" + chapter);
    auto e = scanner.ScanNewChapter(ctx, folder, chapter);
    ASSERT_FALSE(e);
    EXPECT_TRUE(e.error().Is(ErrorKind::Invalid));
  }
}

// Every stored value a scan decides, rows named by their keys: ids, row
// times and the scan stamp aside.
std::vector<std::string> dump(database::Db& db) {
  auto c = db.Acquire();
  // Builds the SQL that appends each column of a table to the row text. Column names come from the
  // database itself, so a column added by a later migration is compared too unless it is in
  // `skip`. quote() keeps NULL, the number 1 and the text '1' apart.
  auto columns = [&](const char* table, const char* alias, std::set<std::string> skip) {
    std::string out;
    auto st = *c.Prepare(std::string("SELECT name FROM pragma_table_info('") + table + "') ORDER BY cid");
    while (*st.Step())
      if (!skip.count(st.Text(0))) out += std::string(" || '|' || quote(") + alias + "." + st.Text(0) + ")";
    return out;
  };
  // Slugs and chapter keys stand where ids would be, because two databases may number the same
  // rows differently.
  const std::string queries[] = {
      "SELECT 'manga ' || m.slug" + columns("mangas", "m", {"id", "slug", "created_at", "updated_at"}) +
          " FROM mangas m",
      "SELECT 'chapter ' || m.slug" +
          columns("chapters", "c", {"id", "manga_id", "created_at", "updated_at", "scan_stamp"}) +
          " FROM chapters c JOIN mangas m ON m.id = c.manga_id",
      "SELECT 'page ' || m.slug || '|' || c.chapter_key" + columns("pages", "p", {"id", "chapter_id", "created_at"}) +
          " FROM pages p JOIN chapters c ON c.id = p.chapter_id JOIN mangas m ON m.id = c.manga_id",
  };
  std::vector<std::string> rows;
  for (const auto& q : queries) {
    auto st = *c.Prepare(q);
    while (*st.Step()) rows.push_back(st.Text(0));
  }
  // Sorting makes the result independent of the order in which SQLite returns rows, so two dumps
  // can be compared as lists.
  std::sort(rows.begin(), rows.end());
  return rows;
}

TEST_F(ScannerTest, SkippingRescanLeavesWhatAFullRescanWould) {
  // The same library indexed twice: here with unchanged folders skipped, in
  // `other` with every folder read, as before stamps existed.
  testing::FreshDb other;
  // Reads the same folders as the fixture's scanner but writes to `other`, so each comparison
  // below sets a skipping scan against a complete one.
  Scanner full{lib.Str(), std::make_shared<repository::MangaRepository>(other.db),
               std::make_shared<repository::ChapterRepository>(other.db)};
  full.SkipUnchanged = false;
  // The files below are changed within the same second they are scanned; each
  // change shows in a size, a name or an entry, so no settling time is needed.
  full.SettleTime = scanner.SettleTime = std::chrono::nanoseconds(0);

  pages("Alpha/Chapter 1", {"1.png", "2.png"});
  pages("Alpha/Chapter 2", {"1.png", "2.png"});
  pages("Alpha/Chapter 3", {"1.png", "2.png", "3.png"});
  pages("Alpha/Chapter 4", {"1.png", "2.png"});
  pages("Beta/Chapter 1", {"1.png"});
  pages("Beta/Chapter 2", {"1.png"});
  pages("Gamma/Chapter 1", {"1.png"});
  pages("Delta/Chapter 1", {"1.png"});
  pages("Delta/Chapter 1 bis", {"1.png", "2.png"});  // same key: the later folder wins
  image("Delta/cover.png", 4, 4);
  // Gives the scans a warning to report, so the comparisons of Warnings below are not between two
  // empty lists.
  fs::create_directories(lib / "Empty/Chapter 1");
  auto first = scan();
  ASSERT_TRUE(full.Scan(ctx));
  EXPECT_EQ(dump(*f.db), dump(*other.db));

  auto pageIDs = [&](const std::string& slug, const std::string& key) {
    std::vector<int64_t> ids;
    auto ch = chapters->GetByMangaAndKey(ctx, manga(slug).ID, key);
    auto ps = ch ? *chapters->ListPages(ctx, ch->ID) : std::vector<repository::Page>{};
    for (const auto& p : ps) ids.push_back(p.ID);
    return ids;
  };
  // Chapter 4 is left alone for the whole test, while a page of Chapter 1 is replaced further
  // down.
  const auto untouched = pageIDs("alpha", "4"), changed = pageIDs("alpha", "1");
  // pageIDs returns an empty list for a missing chapter, and two empty lists would count as equal
  // later on.
  ASSERT_EQ(untouched.size(), 2u);

  // Nothing changed: nothing is read again, the report is the same, and so
  // is every row.
  auto again = scan();
  ASSERT_TRUE(full.Scan(ctx));
  EXPECT_EQ(again.MangasScanned, first.MangasScanned);
  EXPECT_EQ(again.ChaptersScanned, first.ChaptersScanned);
  EXPECT_EQ(again.Warnings, first.Warnings);
  // Equal ids prove the skip: reading the chapter again would have replaced its page rows.
  EXPECT_EQ(pageIDs("alpha", "1"), changed);
  EXPECT_EQ(dump(*f.db), dump(*other.db));

  // The new picture has other dimensions under the same name, so the change has to be noticed from
  // the file, not from the list of names.
  image("Alpha/Chapter 1/2.png", 30, 40);         // a page changed
  pages("Alpha/Chapter 2", {"3.png"});             // a page added
  fs::remove(lib / "Alpha/Chapter 3/2.png");       // a page removed
  pages("Beta/Chapter 3", {"1.png", "2.png"});     // a chapter added
  fs::remove_all(lib / "Beta/Chapter 1");          // a chapter removed (its rows stay)
  // The slug becomes "gamma-prime", so both databases get a new series and keep the old row.
  fs::rename(lib / "Gamma", lib / "Gamma Prime");  // a series renamed
  pages("Delta/Chapter 1", {"2.png"});             // the losing copy changed: the winner must still win
  fs::remove(lib / "Delta/cover.png");             // the cover falls back to a page
  auto skipped = scan();
  auto reread = full.Scan(ctx);
  ASSERT_TRUE(reread);
  EXPECT_EQ(skipped.MangasScanned, reread->MangasScanned);
  EXPECT_EQ(skipped.ChaptersScanned, reread->ChaptersScanned);
  EXPECT_EQ(skipped.Warnings, reread->Warnings);
  // After this mix of changes the skipping scan must still leave the same stored values as the
  // scan that read everything.
  EXPECT_EQ(dump(*f.db), dump(*other.db));

  EXPECT_EQ(pageIDs("alpha", "4"), untouched);  // readers keep their page ids
  EXPECT_NE(pageIDs("alpha", "1"), changed);
  EXPECT_EQ(chapters->GetByMangaAndKey(ctx, manga("alpha").ID, "1")->PageCount, 2);
  // Index 1 is "2.png", the page that was rewritten as 30 by 40.
  auto big = chapters->ListPages(ctx, chapters->GetByMangaAndKey(ctx, manga("alpha").ID, "1")->ID)->at(1);
  EXPECT_EQ(big.Width, 30);
  EXPECT_EQ(chapters->GetByMangaAndKey(ctx, manga("delta").ID, "1")->DirectoryPath, "Delta/Chapter 1 bis");
}

TEST_F(ScannerTest, ChaptersAreReadAgainUnlessTheirStampHolds) {
  struct Case {
    const char* name;
    // How long ago a folder must have changed before its stamp is trusted; zero trusts it at once,
    // an hour distrusts what was just written.
    std::chrono::nanoseconds settle;
    std::function<void()> between;  // what happens between the two scans
    // Whether the second scan must leave the page rows in place, judged by the id of the first
    // page.
    bool kept;
  };
  const auto zero = std::chrono::nanoseconds(0);
  const Case cases[] = {
      {"settled and unchanged", zero, [] {}, true},
      // Just written: a change in the same timestamp tick would not show.
      {"too fresh to trust", std::chrono::hours(1), [] {}, false},
      {"a page that is a link", zero, [] {}, false},
      {"pages replaced by another writer", zero,
       [&] {
         // Drops the last page and stores the rest through the repository, leaving the folder as
         // it was. The next scan must notice this and bring back both pages.
         auto ch = chapters->GetByMangaAndKey(ctx, manga("s").ID, "1");
         auto ps = *chapters->ListPages(ctx, ch->ID);
         ps.pop_back();
         ASSERT_TRUE(chapters->ReplacePages(ctx, ch->ID, ps));
       },
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The folder is built anew for each case while the database is kept, so `before` is read after
    // the case's own first scan.
    fs::remove_all(lib / "S");
    pages("S/Chapter 1", {"1.png", "2.png"});
    // The link has to be there before the first scan, so it is made here and not in `between`. The
    // string_view makes == compare the text instead of two pointers.
    if (std::string_view(c.name) == "a page that is a link") fs::create_symlink("1.png", lib / "S/Chapter 1/3.png");
    scanner.SettleTime = c.settle;
    scan();
    auto ch = *chapters->GetByMangaAndKey(ctx, manga("s").ID, "1");
    const auto before = chapters->ListPages(ctx, ch.ID)->front().ID;
    c.between();
    scan();
    auto after = *chapters->ListPages(ctx, ch.ID);
    EXPECT_EQ(after.front().ID == before, c.kept);
    // The link counts as a third page. In the other cases two pages are expected, also after the
    // other writer had removed one.
    EXPECT_EQ(after.size(), c.name == std::string_view("a page that is a link") ? 3u : 2u);
  }
}

TEST_F(ScannerTest, CancelledContextEndsTheScanWithAnError) {
  pages("A/C1", {"1.png"});
  util::Context cancelled;
  // Cancelled before the scan starts. The error comes up when the first series is written, so the
  // library needs at least one series for this test.
  cancelled.Cancel();
  auto r = scanner.Scan(cancelled);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().message.rfind("upsert manga \"A\": ", 0), 0u) << r.error().message;
}

TEST_F(ScannerTest, UnreadableRootIsAnError) {
  // The root exists but is a plain file, so listing it fails; this must not pass for an empty
  // library.
  lib.Write("file-root", "x");
  Scanner s{(lib / "file-root").string(), mangas, chapters};
  auto r = s.Scan(ctx);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("read library root ", 0), 0u) << r.error().message;
}

}  // namespace
}  // namespace korvel::scanner

#include "scanner/startup_scan.hpp"

namespace korvel::scanner {
namespace {

TEST_F(ScannerTest, StartupScanLogsThenAnnounces) {
  pages("S/C1", {"1.png"});
  // A second chapter folder without images supplies the single warning expected below.
  fs::create_directories(lib / "S/Empty");
  std::vector<std::string> order;
  // A sink of its own, because the scanner logs to the fixture's sink and its events would
  // otherwise add to the two lines counted here.
  auto log = std::make_shared<util::MemorySink>();
  util::Logger logger(log);
  RunStartupScan(ctx, scanner, logger, [&] { order.push_back("broadcast"); });
  auto lines = log->Lines();
  // One summary line and one line for the single warning.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_NE(lines[0].find("library_scan_completed"), std::string::npos);
  EXPECT_NE(lines[0].find("mangas=1"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("chapters=1"), std::string::npos);
  EXPECT_NE(lines[0].find("warnings=1"), std::string::npos);
  EXPECT_NE(lines[1].find("library_scan_warning"), std::string::npos);
  EXPECT_NE(lines[1].find("has no images"), std::string::npos) << lines[1];
  EXPECT_EQ(order, std::vector<std::string>{"broadcast"});

  // A failed scan logs the failure and announces nothing.
  lib.Write("file-root", "x");
  Scanner broken{(lib / "file-root").string(), mangas, chapters};
  auto failLog = std::make_shared<util::MemorySink>();
  util::Logger failLogger(failLog);
  RunStartupScan(ctx, broken, failLogger, [&] { order.push_back("broadcast"); });
  EXPECT_TRUE(failLog->Contains("library_scan_failed"));
  // Still the one entry from the first run, so the callback was not called after the failure.
  EXPECT_EQ(order.size(), 1u);
}

}  // namespace
}  // namespace korvel::scanner
