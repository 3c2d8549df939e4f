// The importer on real ZIP files written here: layouts and previews, upload,
// confirmation and cancellation, in-place import, and the archives that must
// be refused without writing anything (escapes, links, bombs, lying sizes).
#include "cbzimport/importer.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace korvel::cbzimport {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::ZipSpec;

// Every file under dir, as "/"-separated relative paths.
std::set<std::string> filesUnder(const fs::path& dir) {
  std::set<std::string> out;
  // Errors go into ec instead of being thrown, so a folder that does not exist simply gives an
  // empty set.
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.insert(fs::relative(it->path(), dir).generic_string());
  return out;
}

// What a library shows once staging is set aside.
std::set<std::string> libraryFiles(const fs::path& lib) {
  // Archives are left out as well, since in-place import leaves them in the library beside the
  // chapters it writes.
  std::set<std::string> out;
  for (auto& f : filesUnder(lib))
    if (!f.starts_with(std::string(kStagingDirName) + "/") && !f.ends_with(".cbz") && !f.ends_with(".zip"))
      out.insert(f);
  return out;
}

// Only files count: a missing staging folder, or one holding nothing but empty folders, passes as
// empty.
bool stagingEmpty(const fs::path& lib) { return filesUnder(lib / std::string(kStagingDirName)).empty(); }

// One importer over a temporary tree with an upload folder and a library. dir has to stay the
// first member, because the paths and the importer are derived from it.
struct Fixture {
  TempDir dir;
  fs::path tmp = dir / "import-tmp";
  fs::path lib = dir / "library";
  Importer imp;
  explicit Fixture(Limits l = {}) : imp(tmp.string(), (dir / "library").string(), std::move(l)) {
    fs::create_directories(lib);
  }

  // Uploads a zip built from spec under the given file name.
  Result<Preview> Upload(const ZipSpec& spec, std::string_view filename = "My_Series.v01.cbz") {
    // The source lies outside both the upload folder and the library, and each call overwrites it.
    // Tests that list the whole tree must leave src.zip out.
    const fs::path src = dir / "src.zip";
    testing::WriteZip(src, spec);
    return UploadFile(src, filename);
  }
  Result<Preview> UploadFile(const fs::path& src, std::string_view filename) {
    // Inspect chooses the destination and calls back to have it filled, so a file copy can play
    // the part of the upload body. A copy error is returned through the callback.
    return imp.Inspect(filename, [&](const std::string& dest) -> Result<void> {
      std::error_code ec;
      fs::copy_file(src, dest, fs::copy_options::overwrite_existing, ec);
      if (ec) return Errorf("copy: {}", ec.message());
      return {};
    });
  }
};

// Gives for example "A:2 B:1 ", trailing space included, so one comparison covers names, page
// counts and order.
std::string chaptersText(const Preview& p) {
  std::string s;
  for (const auto& c : p.Chapters) s += c.Name + ":" + std::to_string(c.Pages) + " ";
  return s;
}

TEST(CbzImport, LayoutsAndPreviews) {
  struct Case {
    std::string name;
    ZipSpec zip;
    std::string layout, chapters, error;
    int total = 0;
  };
  // Images only at the root make one chapter, images only in first-level folders make one chapter
  // per folder, and a mix or anything deeper is ambiguous. The deeper image counts as 0 pages in
  // the preview, though flattening does import such images. An empty error field means the upload
  // must succeed.
  std::vector<Case> cases = {
      {"root images", ZipSpec().File("001.jpg", "a").File("002.png", "b"), "single", "Chapitre 1:2 ", "", 2},
      {"chapter folders sorted by bytes", ZipSpec().File("B/1.jpg", "a").File("A/1.jpg", "b").File("A/2.jpg", "c"),
       "chapters", "A:2 B:1 ", "", 3},
      {"root and folder images", ZipSpec().File("cover.jpg", "a").File("ch1/1.jpg", "b"), "ambiguous",
       "Tout le contenu:2 ", "", 2},
      {"only deeper images", ZipSpec().File("a/b/c.jpg", "a"), "ambiguous", "Tout le contenu:0 ", "", 0},
      {"upper-case extensions, folders and other files ignored",
       ZipSpec().Dir("ch/").File("ch/1.JPG", "a").File("ch/notes.txt", "t").File("ch/2.WebP", "b"), "chapters", "ch:2 ",
       "", 2},
      {"only a text file", ZipSpec().File("readme.txt", "hello"), "", "", "aucune image dans cette archive"},
      {"link entry", ZipSpec().File("1.jpg", "a").Link("2.jpg", "/etc/passwd"), "", "",
       "archive refusée : « 2.jpg » est un lien"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own fixture, so the upload folder can be compared with exactly one
    // expected file.
    Fixture f;
    auto p = f.Upload(c.zip);
    if (!c.error.empty()) {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().message, c.error);
      EXPECT_TRUE(filesUnder(f.tmp).empty()) << "the failed upload stays in import-tmp";
      continue;
    }
    ASSERT_TRUE(p) << p.error().message;
    EXPECT_EQ(p->Layout, c.layout);
    EXPECT_EQ(chaptersText(*p), c.chapters);
    EXPECT_EQ(p->TotalPages, c.total);
    EXPECT_EQ(p->TitleGuess, "My Series v01");
    EXPECT_EQ(p->ID.size(), 32u);
    EXPECT_EQ(p->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
    // The upload waits under its ID, which is how a later confirm or cancel finds it.
    EXPECT_EQ(filesUnder(f.tmp), std::set<std::string>{p->ID + ".zip"});
  }

  Fixture f;
  const fs::path notZip = f.dir.Write("x.cbz", "this is not a zip file at all");
  auto p = f.UploadFile(notZip, "x.cbz");
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().message, "archive illisible (ZIP/CBZ attendu)");
  EXPECT_TRUE(filesUnder(f.tmp).empty());
}

TEST(CbzImport, TitleFromFilename) {
  // The path is cut first, at either kind of slash, and the extension after it: in "a.b/c" the dot
  // belongs to the folder. Underscores and dots then become spaces and the ends are trimmed, so "
  // Blue.Lock " gives "Blue Lock".
  const std::pair<std::string, std::string> cases[] = {
      {"My_Series.v01.cbz", "My Series v01"},
      {"C:\\dl\\One_Piece.zip", "One Piece"},
      {"dir/sub/ Blue.Lock .cbz", "Blue Lock"},
      {"noext", "noext"},
      {"a.b/c", "c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(titleFromFilename(in), want) << in;
}

TEST(CbzImport, ConfirmWritesChaptersAndForgetsTheUpload) {
  Fixture f;
  auto p = f.Upload(ZipSpec().File("B/1.jpg", "b1").File("A/1.jpg", "a1").File("A/2.jpg", "a2").File("x.txt", "t"));
  ASSERT_TRUE(p) << p.error().message;
  util::Context ctx;
  // The title is trimmed and its colon replaced, so the series folder is "Mon- Manga". The later
  // confirmations rely on the same mapping to reach the same folder.
  auto n = f.imp.Confirm(ctx, p->ID, "  Mon: Manga  ", false);
  ASSERT_TRUE(n) << n.error().message;
  // The result counts chapters, not pages: three images in A and B give 2.
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(libraryFiles(f.lib),
            (std::set<std::string>{"Mon- Manga/A/1.jpg", "Mon- Manga/A/2.jpg", "Mon- Manga/B/1.jpg"}));
  EXPECT_EQ(ReadFile(f.lib / "Mon- Manga/A/2.jpg"), "a2");
  EXPECT_TRUE(filesUnder(f.tmp).empty());
  EXPECT_TRUE(stagingEmpty(f.lib));
  auto again = f.imp.Confirm(ctx, p->ID, "Mon: Manga", false);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message, "import inconnu ou expiré");

  // A second archive adds new chapters to the same series, and refuses existing ones.
  auto q = f.Upload(ZipSpec().File("C/1.jpg", "c1"));
  ASSERT_TRUE(q);
  // A failure becomes -1, which no chapter count can equal, so the comparison also covers errors.
  EXPECT_EQ(f.imp.Confirm(ctx, q->ID, "Mon: Manga", false).value_or(-1), 1);
  // D is new and B already exists. The import is all or nothing, so D must not appear either.
  auto r = f.Upload(ZipSpec().File("D/1.jpg", "d1").File("B/9.jpg", "b9"));
  ASSERT_TRUE(r);
  auto clash = f.imp.Confirm(ctx, r->ID, "Mon: Manga", false);
  ASSERT_FALSE(clash);
  EXPECT_EQ(clash.error().message, "« B » existe déjà dans la bibliothèque — rien n'a été importé");
  EXPECT_FALSE(fs::exists(f.lib / "Mon- Manga/D"));
  // The failed confirmation keeps the upload for a cancel.
  EXPECT_EQ(filesUnder(f.tmp).size(), 1u);
  f.imp.Cancel(r->ID);
  EXPECT_TRUE(filesUnder(f.tmp).empty());
  f.imp.Cancel("0123");  // unknown: nothing happens
}

TEST(CbzImport, TitlesAndAmbiguousArchives) {
  util::Context ctx;
  Fixture f;
  // One upload serves all three steps: the two refusals must leave it pending, or the last step
  // would fail as unknown.
  auto p = f.Upload(ZipSpec().File("cover.jpg", "c").File("ch1/1.jpg", "1"));
  ASSERT_TRUE(p);
  struct Step {
    std::string title;
    bool flatten;
    std::string error;
  };
  // The first step asks for flattening, so only the blank title can be at fault; the second has a
  // valid title, so only the layout can.
  const Step steps[] = {
      {"   ", true, "titre vide"},
      {"Série", false, "structure ambiguë : choisis « tout en un chapitre » ou annule"},
      {"Série", true, ""},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.title);
    auto n = f.imp.Confirm(ctx, p->ID, s.title, s.flatten);
    if (!s.error.empty()) {
      ASSERT_FALSE(n);
      EXPECT_EQ(n.error().message, s.error);
      EXPECT_TRUE(libraryFiles(f.lib).empty());
      continue;
    }
    ASSERT_TRUE(n) << n.error().message;
    EXPECT_EQ(*n, 1);
  }
  // Flattening joins the folder path into the file name with underscores: ch1/1.jpg becomes
  // ch1_1.jpg.
  EXPECT_EQ(libraryFiles(f.lib), (std::set<std::string>{"Série/Chapitre 1/cover.jpg", "Série/Chapitre 1/ch1_1.jpg"}));

  auto deep = f.Upload(ZipSpec().File("a/b/c.jpg", "abc").File("Vol 1/Ch 2/003.jpg", "3"));
  ASSERT_TRUE(deep);
  ASSERT_TRUE(f.imp.Confirm(ctx, deep->ID, "Deep", true));
  EXPECT_EQ(libraryFiles(f.lib / "Deep"),
            (std::set<std::string>{"Chapitre 1/a_b_c.jpg", "Chapitre 1/Vol 1_Ch 2_003.jpg"}));
}

// Flattening folder paths into file names can give two entries one name;
// both pages must survive, the later one under a numbered name.
TEST(CbzImport, CollidingPageNamesAreMadeUnique) {
  util::Context ctx;
  Fixture f;
  // The first three entries all flatten to a_b_c.jpg, and archive order decides which keeps the
  // plain name. In the last two '*' and '?' both turn into '-', so the clash must be looked for
  // after that replacement, not on the raw names.
  auto p = f.Upload(ZipSpec()
                        .File("a/b_c.jpg", "first")
                        .File("a_b/c.jpg", "second")
                        .File("a/b/c.jpg", "third")
                        .File("x/y*.jpg", "fourth")
                        .File("x/y?.jpg", "fifth"));
  ASSERT_TRUE(p);
  ASSERT_TRUE(f.imp.Confirm(ctx, p->ID, "Collisions", true));
  const fs::path ch = f.lib / "Collisions/Chapitre 1";
  EXPECT_EQ(filesUnder(ch),
            (std::set<std::string>{"a_b_c.jpg", "a_b_c-2.jpg", "a_b_c-3.jpg", "x_y-.jpg", "x_y--2.jpg"}));
  EXPECT_EQ(ReadFile(ch / "a_b_c.jpg"), "first");
  EXPECT_EQ(ReadFile(ch / "a_b_c-2.jpg"), "second");
  EXPECT_EQ(ReadFile(ch / "a_b_c-3.jpg"), "third");
  EXPECT_EQ(ReadFile(ch / "x_y--2.jpg"), "fifth");

  EXPECT_EQ(uniquePageName("p.jpg", [](const std::string&) { return false; }), "p.jpg");
  // Numbering starts at 2 and goes on until a name is free, so two taken names lead to p-3.jpg.
  // Without an extension the number goes at the end.
  std::set<std::string> used{"p.jpg", "p-2.jpg"};
  EXPECT_EQ(uniquePageName("p.jpg", [&](const std::string& n) { return used.count(n) > 0; }), "p-3.jpg");
  EXPECT_EQ(uniquePageName("noext", [](const std::string& n) { return n == "noext"; }), "noext-2");
}

// Entry names that try to climb out, absolute ones, and the containment
// check itself: nothing is ever written outside the library.
TEST(CbzImport, EntriesNeverLeaveTheLibrary) {
  util::Context ctx;
  Fixture f;
  // Climbing paths, an absolute path and backslashes are not refused at upload. They have to be
  // made harmless when the names are written.
  auto p = f.Upload(ZipSpec()
                        .File("../../evil.jpg", "1")
                        .File("/abs/evil2.jpg", "2")
                        .File("a/../../../evil3.jpg", "3")
                        .File("..\\..\\evil4.jpg", "4")
                        .File("ok.jpg", "5"));
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->Layout, "ambiguous");
  ASSERT_TRUE(f.imp.Confirm(ctx, p->ID, "../../Escape", true));
  // Everything the whole temporary tree holds, outside the library and the upload folder.
  std::set<std::string> outside;
  for (auto& file : filesUnder(f.dir.Path()))
    if (!file.starts_with("library/") && !file.starts_with("import-tmp/") && file != "src.zip") outside.insert(file);
  // The message is evaluated only when the check fails, so begin() is never dereferenced on an
  // empty set.
  EXPECT_TRUE(outside.empty()) << *outside.begin();
  // The title's slashes are no separators either: one folder, named "-..-Escape".
  for (auto& file : libraryFiles(f.lib)) EXPECT_TRUE(file.starts_with("-..-Escape/Chapitre 1/")) << file;
  // Five entries must give five files: none was dropped, and none overwrote another.
  EXPECT_EQ(libraryFiles(f.lib).size(), 5u);

  // The target must be strictly below the root: "/lib" itself fails, and so does "/libx", which
  // only shares the prefix. Paths with "." or ".." parts fail even when they would stay inside, as
  // "/lib/a/./b" does. The root "/" already ends in a separator and needs its own case.
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/lib", "/lib/a/b.jpg", true}, {"/lib", "/lib", false},
      {"/lib", "/libx/a.jpg", false}, {"/lib", "/lib/../etc/x", false},
      {"/lib", "/lib/a/./b", false},  {"/lib", "/other/a.jpg", false},
      {"/", "/a.jpg", true},
  };
  for (const auto& [root, target, want] : cases) EXPECT_EQ(insideRoot(root, target), want) << target;
}

// A bomb ends with a clear error and nothing written: an image that inflates
// far past its declared size (even when it sits in the second chapter), too
// many entries, an image over the per-entry cap, more than the disk can hold
// above the storage guard's minimum.
TEST(CbzImport, BombsAndOversizedArchivesWriteNothing) {
  util::Context ctx;
  {
    SCOPED_TRACE("10 MB of zeros declared as 1000 bytes");
    Fixture f;
    const fs::path src = f.dir / "bomb.zip";
    testing::WriteZip(src, ZipSpec().File("A/1.jpg", "fine").File("B/big.jpg", std::string(10 << 20, '\0')));
    // The size is altered after the archive is written: 10,485,760 bytes are stored, 1000
    // declared.
    testing::LieAboutSize(src, "B/big.jpg", 1000);
    auto p = f.UploadFile(src, "bomb.cbz");
    // The preview passes because it goes by the declared size; the real one shows only while
    // extracting, in Confirm.
    ASSERT_TRUE(p) << p.error().message;
    auto n = f.imp.Confirm(ctx, p->ID, "Bombe", false);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().message,
              "extraire B/big.jpg : archive refusée : « B/big.jpg » contient plus de données que sa taille déclarée");
    EXPECT_TRUE(libraryFiles(f.lib).empty());
    // libraryFiles lists only files, so a left-over empty series folder needs this separate check.
    EXPECT_FALSE(fs::exists(f.lib / "Bombe"));
    EXPECT_TRUE(stagingEmpty(f.lib));
  }
  {
    // The cap lowered so the fixture stays small; the count is the same check at any size.
    SCOPED_TRACE("2,000 empty entries over a cap of 1,000");
    Limits l;
    l.max_entries = 1000;
    Fixture f(l);
    ZipSpec z;
    for (int i = 0; i < 2000; ++i) z.File(fmt::format("{:06}.jpg", i), "");
    auto p = f.Upload(z);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message, "archive refusée : plus de 1000 entrées (2000 trouvées)");
    EXPECT_TRUE(filesUnder(f.tmp).empty());
  }
  {
    SCOPED_TRACE("one image over the per-entry cap");
    Limits l;
    l.max_entry_bytes = 4096;
    Fixture f(l);
    auto p = f.Upload(ZipSpec().File("1.jpg", std::string(5000, 'x')));
    ASSERT_FALSE(p);
    // The message gives the cap in whole Mo, so 4096 bytes reads as 1 Mo.
    EXPECT_EQ(p.error().message, "archive refusée : « 1.jpg » dépasse 1 Mo une fois décompressée");
  }
  {
    SCOPED_TRACE("more than the disk holds above the minimum");
    Limits l;
    // With 3 MiB free and 2 MiB to keep, 1 MiB remains for images that need 2 MiB. The injected
    // functions make the result independent of the real disk.
    l.free_bytes = [](const std::string&) -> Result<uint64_t> { return uint64_t(3) << 20; };
    l.min_free_bytes = [] { return uint64_t(2) << 20; };
    Fixture f(l);
    auto p = f.Upload(ZipSpec().File("1.jpg", std::string(1 << 20, 'x')).File("2.jpg", std::string(1 << 20, 'y')));
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message,
              "archive refusée : ses images (2 Mo) ne tiennent pas sur le disque en gardant 2 Mo libres (place libre : "
              "3 Mo)");
    EXPECT_TRUE(filesUnder(f.tmp).empty());
  }
}

TEST(CbzImport, CancelledConfirmationLeavesNothing) {
  Fixture f;
  auto p = f.Upload(ZipSpec().File("A/1.jpg", "1").File("B/1.jpg", "2"));
  ASSERT_TRUE(p);
  util::Context ctx;
  // Cancelled before the call, so Confirm has to notice it without any timing in the test.
  ctx.Cancel();
  auto n = f.imp.Confirm(ctx, p->ID, "Stop", false);
  ASSERT_FALSE(n);
  // Checked by kind, not by message, so callers can tell a cancellation from a failed import.
  EXPECT_EQ(n.error().kind, ErrorKind::Cancelled);
  EXPECT_TRUE(libraryFiles(f.lib).empty());
  EXPECT_TRUE(stagingEmpty(f.lib));
  // Still pending: a later confirmation works.
  EXPECT_EQ(f.imp.Confirm(util::Context(), p->ID, "Stop", false).value_or(-1), 2);
}

TEST(CbzImport, ArchivesInTheLibraryFolder) {
  Fixture f;
  // Inside a series folder the archive becomes a chapter named after the file, Series/ch01. At the
  // library root its name gives the series, and its folders the chapters.
  testing::WriteZip(f.lib / "Series/ch01.cbz", ZipSpec().File("1.jpg", "a").File("2.jpg", "b"));
  testing::WriteZip(f.lib / "My_Series.cbz", ZipSpec().File("c1/1.jpg", "a").File("c2/1.jpg", "b"));
  testing::WriteZip(f.lib / "Mixed.zip", ZipSpec().File("cover.jpg", "a").File("c1/1.jpg", "b"));
  testing::WriteZip(f.lib / "Text.zip", ZipSpec().File("a.txt", "a"));
  // Two folders down is beyond the search depth, so this archive must not show up in the list.
  testing::WriteZip(f.lib / "A/B/too-deep.cbz", ZipSpec().File("1.jpg", "a"));
  f.dir.Write("library/notes.txt", "x");

  auto found = DetectArchives(f.lib.string());
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, (std::vector<std::string>{"Mixed.zip", "My_Series.cbz", "Series/ch01.cbz", "Text.zip"}));

  util::Context ctx;
  auto first = f.imp.ScanLibrary(ctx);
  ASSERT_TRUE(first);
  // The four split into two imported, one ambiguous and one failed. The three chapters are ch01,
  // c1 and c2.
  EXPECT_EQ(first->ArchivesFound, 4);
  EXPECT_EQ(first->ImportedArchives, 2);
  EXPECT_EQ(first->ChaptersAdded, 3);
  EXPECT_EQ(first->AlreadyImported, 0);
  EXPECT_EQ(first->Ambiguous, std::vector<std::string>{"Mixed.zip"});
  ASSERT_EQ(first->Failed.size(), 1u);
  EXPECT_EQ(first->Failed[0].Path, "Text.zip");
  EXPECT_EQ(first->Failed[0].Reason, "aucune image dans cette archive");
  EXPECT_EQ(libraryFiles(f.lib), (std::set<std::string>{"My Series/c1/1.jpg", "My Series/c2/1.jpg", "Series/ch01/1.jpg",
                                                        "Series/ch01/2.jpg", "notes.txt"}));
  EXPECT_TRUE(fs::exists(f.lib / "Series/ch01.cbz")) << "archives stay where they are";

  auto second = f.imp.ScanLibrary(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->ImportedArchives, 0);
  // Only the two imported archives count as done; the ambiguous and failed ones left no chapters
  // behind.
  EXPECT_EQ(second->AlreadyImported, 2);
  EXPECT_EQ(second->ChaptersAdded, 0);

  // A chapter removed since is written again; the other is left alone.
  fs::remove_all(f.lib / "My Series/c2");
  auto one = f.imp.ImportInPlace(ctx, "My_Series.cbz");
  ASSERT_TRUE(one);
  // Only c2 is written again and c1 is skipped. Confirm, by contrast, refuses the whole archive
  // when one chapter exists.
  EXPECT_EQ(one->Chapters, 1);
  EXPECT_EQ(one->Skipped, 1);
  EXPECT_FALSE(one->Already);
  EXPECT_TRUE(stagingEmpty(f.lib));
}

TEST(CbzImport, LeftoversOfAnEarlierRunAreRemoved) {
  TempDir d;
  d.Write("import-tmp/0123.zip", "old upload");
  d.Write("library/.korvel-import/abc/Chapitre 1/1.jpg", "half");
  d.Write("library/Series/Ch 1/1.jpg", "kept");
  // Uploads and staging from the earlier run go, while finished chapters stay. No importer exists
  // here, so leftovers are told apart by their place alone.
  RemoveLeftovers((d / "import-tmp").string(), (d / "library").string());
  EXPECT_EQ(filesUnder(d.Path()), std::set<std::string>{"library/Series/Ch 1/1.jpg"});
  RemoveLeftovers((d / "missing").string(), (d / "missing-lib").string());  // nothing there: fine
}

}  // namespace
}  // namespace korvel::cbzimport
