// The integrity check over a real library folder indexed by the real scanner
// into a real database, then broken on disk in the ways it must report.
#include "integrity/checker.hpp"

#include <gtest/gtest.h>
#include <vips/vips8>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <regex>

#include "api/handlers/integrity_handler.hpp"
#include "database/database.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "scanner/scanner.hpp"
#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"

namespace korvel::integrity {
namespace {

namespace fs = std::filesystem;

// Builds small libraries of real PNG pages in a temporary folder, indexes them with the scanner,
// and compares what the checker reports with the state of the disk. The fixture ties the steps
// together: the scanner, the checker and the tests share one database through the same
// repositories. A test must scan before it breaks files, because the checker can only miss what
// was indexed. The later tests hold a background run at a chapter to look at its status, and call
// the signature and plural helpers directly.
class Vips : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(VIPS_INIT("test_integrity"), 0); }
};
// Registered during static initialisation, so libvips is ready before the first test writes a
// page. GoogleTest takes ownership of the environment and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Vips);

// GoogleTest builds a new fixture for each test, so each starts with its own folder and
// repositories. The database member f must stay above the repositories, whose initialisers read
// f.db.
class CheckerTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  testing::TempDir lib;
  util::Context ctx;
  std::shared_ptr<repository::MangaRepository> mangas = std::make_shared<repository::MangaRepository>(f.db);
  std::shared_ptr<repository::ChapterRepository> chapters = std::make_shared<repository::ChapterRepository>(f.db);
  std::shared_ptr<repository::FollowRepository> follows = std::make_shared<repository::FollowRepository>(f.db);

  // libvips picks the output format from the file extension, so a name ending in .png gives a real
  // PNG.
  void page(const std::string& rel) {
    fs::create_directories((lib / rel).parent_path());
    vips::VImage::black(8, 12, vips::VImage::option()->set("bands", 3)).write_to_file((lib / rel).c_str());
  }
  // Pages are numbered from 1 with three digits: 3 pages give 001.png, 002.png and 003.png.
  void chapter(const std::string& dir, int pages) {
    for (int i = 1; i <= pages; ++i) page(fmt::format("{}/{:03}.png", dir, i));
  }
  void scan() {
    scanner::Scanner sc(lib.Str(), mangas, chapters);
    ASSERT_TRUE(sc.Scan(ctx));
  }
  // The result is dereferenced unchecked, so the slug must belong to a series that scan() has
  // indexed.
  int64_t idOf(const std::string& slug) { return mangas->GetBySlug(ctx, slug)->ID; }
  Checker checker() { return Checker(lib.Str(), mangas, chapters, follows); }
};

// One line of text per issue lets the test compare the whole list at once and makes a mismatch
// readable.
std::string describe(const Issue& i) {
  return fmt::format("{} {} {} | {} | {}", i.MangaTitle, i.ChapterKey, i.Kind, i.Detail, i.CanRedownload);
}

TEST_F(CheckerTest, ReportsMissingChaptersPagesAndUnreadableFiles) {
  chapter("Followed/Chapter 1", 2);
  chapter("Followed/Chapter 2", 6);
  chapter("Local/Ch 1", 3);
  chapter("Local/Ch 2", 2);
  chapter("Healthy/Ch 1", 2);
  scan();
  // Only this series is followed, which is why its issues expect CanRedownload true and those of
  // Local expect false.
  ASSERT_TRUE(follows->Follow(ctx, idOf("followed"), "suwayomi:7", "1234"));

  // Chapter 1 gone whole; chapter 2: three pages gone, one emptied, one replaced by text.
  fs::remove_all(lib / "Followed/Chapter 1");
  // Three of the six pages go, giving "3 pages manquantes". Page 004 is then emptied and becomes
  // the one unreadable file, while 005 and 006 stay intact.
  for (auto n : {"001", "002", "003"}) fs::remove(lib / fmt::format("Followed/Chapter 2/{}.png", n));
  { std::ofstream(lib / "Followed/Chapter 2/004.png", std::ios::trunc); }
  // Local: one unreadable text file; and signatures the sniffing does not know still pass.
  lib.Write("Local/Ch 1/001.png", "just some text, not a picture");
  // The length is passed because the bytes start with NUL. The literal is split so that the "f" of
  // "ftyp" is not read as another hex digit of \x1c.
  lib.Write("Local/Ch 1/002.png", std::string("\0\0\0\x1c"
                                              "ftypavif",
                                              12) +
                                      std::string(20, 'x'));
  lib.Write("Local/Ch 2/001.png", std::string("\xFF\x0A", 2) + std::string(20, 'x'));
  // These 12 bytes are the whole file, with no picture behind them: a known signature is enough to
  // pass, as nothing is decoded.
  lib.Write("Local/Ch 2/002.png", std::string("\x00\x00\x00\x0C\x6A\x50\x20\x20\x0D\x0A\x87\x0A", 12));

  Checker c = checker();
  Report r = c.Run(ctx);
  EXPECT_EQ(r.Error, "");
  // The vanished chapter still counts as checked, although its pages do not.
  EXPECT_EQ(r.ChaptersChecked, 5);
  EXPECT_EQ(r.PagesChecked, 6 + 3 + 2 + 2);  // the vanished chapter's pages are not visited
  std::vector<std::string> got;
  for (const auto& i : r.Issues) got.push_back(describe(i));
  // The order is part of the expectation: by series, then chapter, with pages_missing ahead of
  // unreadable. Healthy adds no line.
  EXPECT_EQ(got, (std::vector<std::string>{
                     "Followed 1 chapter_missing | Le dossier du chapitre a disparu du disque | true",
                     "Followed 2 pages_missing | 3 pages manquantes sur le disque | true",
                     "Followed 2 unreadable | 1 fichier illisible (pas une image valide) | true",
                     "Local 1 unreadable | 1 fichier illisible (pas une image valide) | false",
                 }));
  for (const auto& i : r.Issues) {
    EXPECT_GT(i.ChapterID, 0);
    EXPECT_EQ(i.MangaID, idOf(i.MangaTitle == "Followed" ? "followed" : "local"));
  }
  const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d))");
  EXPECT_TRUE(std::regex_match(r.StartedAt, rfc3339)) << r.StartedAt;
  EXPECT_TRUE(std::regex_match(r.FinishedAt, rfc3339)) << r.FinishedAt;
}

TEST_F(CheckerTest, EmptyLibraryAndFailedListing) {
  Checker c = checker();
  Report empty = c.Run(ctx);
  EXPECT_EQ(empty.ChaptersChecked, 0);
  EXPECT_EQ(empty.PagesChecked, 0);
  EXPECT_TRUE(empty.Issues.empty());
  EXPECT_EQ(empty.Error, "");

  // The listing failing must not read as a healthy library.
  f.db->Close();
  // The same checker now fails at its first read. Issues is empty just as in the good run, so only
  // Error tells the two apart.
  Report failed = c.Run(ctx);
  EXPECT_TRUE(failed.Issues.empty());
  EXPECT_EQ(failed.Error, "Impossible de lire la liste des séries : la vérification n'a rien contrôlé");
  EXPECT_FALSE(failed.FinishedAt.empty());
  // And the endpoint shows it for the screen.
  std::shared_ptr<Checker> shared(&c, [](Checker*) {});
  // The handler wants a shared_ptr, but c lives on the stack, hence the deleter that does nothing.
  // The handler is declared after c and so is destroyed first.
  handlers::IntegrityHandler h(shared, ctx);
  http::Request req;
  ASSERT_EQ(h.Check(req).status, 200);
  // Check only starts the run, so the report is read after waiting for it to end.
  c.Wait();
  const std::string got = h.Get(req).body;
  EXPECT_NE(got.find("\"issues\":null,\"error\":\"Impossible de lire la liste des séries"), std::string::npos) << got;
}

TEST_F(CheckerTest, OneRunAtATimeInTheBackground) {
  chapter("A/Ch 1", 1);
  chapter("A/Ch 2", 1);
  scan();
  Checker c = checker();
  Status before = c.GetStatus();
  EXPECT_FALSE(before.Running);
  EXPECT_FALSE(before.Last);

  // The run is held at its first chapter until the test lets it go.
  std::mutex mu;
  std::condition_variable cv;
  bool reached = false, release = false;
  // The run's own thread calls this hook. Waiting on cv gives up mu, so the test can take it;
  // release stays true afterwards, so later chapters pass straight through.
  c.BeforeChapter = [&] {
    std::unique_lock l(mu);
    reached = true;
    cv.notify_all();
    cv.wait(l, [&] { return release; });
  };
  ASSERT_TRUE(c.Start(ctx));
  {
    // Without this wait, the checks below could look before the run has reached its first chapter.
    std::unique_lock l(mu);
    cv.wait(l, [&] { return reached; });
  }
  EXPECT_TRUE(c.GetStatus().Running);
  EXPECT_FALSE(c.Start(ctx)) << "a second run while one is going";
  // The same through the endpoints.
  std::shared_ptr<Checker> shared(&c, [](Checker*) {});
  handlers::IntegrityHandler h(shared, ctx);
  http::Request req;
  auto busy = h.Check(req);
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.body, R"({"error":{"code":"already_running","message":"Une vérification est déjà en cours"}})"
                       "\n");
  // The report is null while the first run is going, since none has finished yet.
  EXPECT_EQ(h.Get(req).body, "{\"running\":true,\"report\":null}\n");
  {
    // The flag changes under mu so that the hook cannot miss it between testing it and going to
    // sleep.
    std::lock_guard l(mu);
    release = true;
  }
  cv.notify_all();
  c.Wait();
  Status after = c.GetStatus();
  EXPECT_FALSE(after.Running);
  ASSERT_TRUE(after.Last);
  EXPECT_EQ(after.Last->ChaptersChecked, 2);
  const std::string got = h.Get(req).body;
  EXPECT_TRUE(got.starts_with("{\"running\":false,\"report\":{\"started_at\":\"")) << got;
  EXPECT_NE(got.find("\"chapters_checked\":2,\"pages_checked\":2,\"issues\":null}}"), std::string::npos) << got;
  EXPECT_TRUE(c.Start(ctx)) << "idle again";
  // The hook still refers to mu and cv, which are destroyed before c, so the run must end here.
  c.Wait();
}

TEST(Integrity, ImageSignaturesAndPlurals) {
  struct Case {
    std::string name;
    std::string head;
    bool image;
  };
  // Entries holding NUL bytes give their length, as a plain literal would stop at the first one.
  // The two container formats need more than their first tag: "ftyp" without a brand and RIFF with
  // WAVE are both refused.
  const Case cases[] = {
      {"jpeg", "\xFF\xD8\xFF\xE0", true},
      {"png", "\x89PNG\r\n\x1A\n", true},
      {"gif", "GIF89a", true},
      {"bmp", "BM....", true},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), true},
      {"icon", std::string("\0\0\1\0", 4), true},
      {"avif",
       std::string("\0\0\0\x20"
                   "ftypavif",
                   12),
       true},
      {"heic",
       std::string("\0\0\0\x18"
                   "ftypheic",
                   12),
       true},
      {"jxl code stream", "\xFF\x0A", true},
      {"jpeg 2000", std::string("\0\0\0\x0C\x6A\x50\x20\x20\r\n\x87\n", 12), true},
      {"ftyp too short",
       std::string("\0\0\0\x20"
                   "ftyp",
                   8),
       false},
      {"riff without webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), false},
      {"text", "hello world", false},
      {"html", "<!DOCTYPE html>", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(looksLikeImage(c.head), c.image) << c.name;
  EXPECT_EQ(pluralize(1, "page manquante", "pages manquantes"), "1 page manquante");
  // Zero takes the plural form here.
  EXPECT_EQ(pluralize(0, "page manquante", "pages manquantes"), "0 pages manquantes");
  EXPECT_EQ(pluralize(12, "page manquante", "pages manquantes"), "12 pages manquantes");
}

}  // namespace
}  // namespace korvel::integrity
