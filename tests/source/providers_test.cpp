/*
 * Exercises two built-in sources, one that reads the library's own tables and one that offers
 * invented manga from memory, along with the local HTTP server that delivers the latter's page
 * images. The library tests insert rows with plain SQL and read them back through the provider, so
 * the row ids return as remote ids and inside URLs. The invented catalogue is first checked with a
 * fixed base address, as text only. It is then switched on through the registry, and its page URLs
 * are fetched over HTTP. Images are decoded with libvips, so the project's own PNG encoder is
 * judged by an independent reader.
 */
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "database/sqlite.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "source/local_provider.hpp"
#include "source/mock_provider.hpp"
#include "source/registry.hpp"
#include "support/fresh_db.hpp"
#include "support/http_client.hpp"
#include "util/log.hpp"

namespace korvel::source {
namespace {

// The repositories and the provider are built on the database of `f`, so `f` must stay the first
// member.
class LocalProviderTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  std::shared_ptr<repository::MangaRepository> mangas = std::make_shared<repository::MangaRepository>(f.db);
  std::shared_ptr<repository::ChapterRepository> chapters = std::make_shared<repository::ChapterRepository>(f.db);
  LocalProvider local{mangas, chapters};
  util::Context ctx;

  // SQLite keeps the last insert id per connection, so it has to be read from the connection that
  // ran the statement, before that one is released.
  int64_t exec(const std::string& sql) {
    auto c = f.db->Acquire();
    auto r = c.Exec(sql);
    EXPECT_TRUE(r) << r.error().message;
    return c.LastInsertId();
  }
};

TEST_F(LocalProviderTest, Identity) {
  EXPECT_EQ(local.ID(), "local");
  EXPECT_EQ(local.Name(), "Bibliothèque locale");
  EXPECT_EQ(local.Language(), "");
  auto c = local.Capabilities();
  EXPECT_TRUE(c.search);
  EXPECT_FALSE(c.latest || c.popular || c.filters || c.authentication);
  // The missing listing shows in the type as well as in the flags: callers can find out by a cast
  // whether a provider offers it.
  EXPECT_EQ(dynamic_cast<PopularProvider*>(&local), nullptr);
}

TEST_F(LocalProviderTest, SearchPastFirstPageNeverTouchesTheLibrary) {
  // With null repositories, a lookup in the library would crash the test. Pages count from zero,
  // so page 1 is the second one and can be answered as empty without a query.
  LocalProvider detached(nullptr, nullptr);
  auto page = detached.Search(ctx, "berserk", 1, {});
  ASSERT_TRUE(page);
  EXPECT_TRUE(page->results.empty());
  EXPECT_FALSE(page->has_next_page);
}

TEST_F(LocalProviderTest, SearchMangaChaptersPages) {
  // The display title differs from the title and the genres are filled in, so the checks below can
  // tell that the search result carries neither.
  int64_t berserk = exec(
      "INSERT INTO mangas (slug, title, title_normalized, author, status, cover_path, display_title, genres) "
      "VALUES ('berserk', 'Berserk', 'berserk', 'Miura', 'ongoing', 'Berserk/cover.jpg', 'Berserk Deluxe', "
      "'[\"Action\"]')");
  // This row has no cover path, and it is inserted after Berserk although it sorts before it.
  exec("INSERT INTO mangas (slug, title, title_normalized) VALUES ('akira', 'Akira', 'akira')");
  // Chapters are inserted as 2, Extra, 1 and expected as 1, 2, Extra: sorted by number, with the
  // unnumbered one last.
  int64_t ch2 = exec("INSERT INTO chapters (manga_id, chapter_key, chapter_number, title, directory_path) VALUES (" +
                     std::to_string(berserk) + ", '2', 2, 'Le retour', 'Berserk/2')");
  int64_t extra = exec("INSERT INTO chapters (manga_id, chapter_key, title, directory_path) VALUES (" +
                       std::to_string(berserk) + ", 'Extra', 'Bonus', 'Berserk/Extra')");
  exec("INSERT INTO chapters (manga_id, chapter_key, chapter_number, directory_path) VALUES (" +
       std::to_string(berserk) + ", '1', 1, 'Berserk/1')");
  // The page with index 1 is inserted first and gets the lower row id, so sorting by id instead of
  // by index would fail the checks.
  int64_t p1 =
      exec("INSERT INTO pages (chapter_id, page_index, filename) VALUES (" + std::to_string(ch2) + ", 1, 'b.jpg')");
  int64_t p0 =
      exec("INSERT INTO pages (chapter_id, page_index, filename) VALUES (" + std::to_string(ch2) + ", 0, 'a.jpg')");

  // The query is normalised first: case and accents do not matter.
  auto found = local.Search(ctx, "  BÉRSERK ", 0, {});
  ASSERT_TRUE(found) << found.error().message;
  ASSERT_EQ(found->results.size(), 1u);
  const RemoteManga& m = found->results[0];
  EXPECT_EQ(m.provider_id, "local");
  EXPECT_EQ(m.remote_id, std::to_string(berserk));
  EXPECT_EQ(m.title, "Berserk") << "the stored title, not the display title";
  EXPECT_EQ(m.author, "Miura");
  EXPECT_EQ(m.status, "ongoing");
  // The URL is built from the manga's id; the stored path does not appear in it.
  EXPECT_EQ(m.cover_url, "/api/v1/covers/" + std::to_string(berserk));
  EXPECT_TRUE(m.genres.empty());
  EXPECT_EQ(m.source_id, "");

  // An empty query matches the whole library, sorted by title.
  auto all = local.Search(ctx, "", 0, {});
  ASSERT_TRUE(all);
  ASSERT_EQ(all->results.size(), 2u);
  EXPECT_EQ(all->results[0].title, "Akira");
  EXPECT_EQ(all->results[1].cover_url.empty(), false);
  EXPECT_EQ(all->results[0].cover_url, "") << "no cover path, no cover URL";

  auto one = local.Manga(ctx, {"local", "", std::to_string(berserk)});
  ASSERT_TRUE(one);
  EXPECT_EQ(one->title, "Berserk");
  auto missing = local.Manga(ctx, {"local", "", "9999"});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  // An id that is not a number gives its own error, distinct from NotFound, with the id quoted in
  // the message.
  auto bad = local.Manga(ctx, {"local", "", "abc"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "local provider: invalid remote id \"abc\"");

  auto chs = local.Chapters(ctx, {"local", "", std::to_string(berserk)});
  ASSERT_TRUE(chs);
  ASSERT_EQ(chs->size(), 3u);
  EXPECT_EQ((*chs)[0].chapter_number, 1.0);
  EXPECT_EQ((*chs)[1].remote_id, std::to_string(ch2));
  EXPECT_EQ((*chs)[1].name, "Le retour");
  EXPECT_EQ((*chs)[1].manga_remote_id, std::to_string(berserk));
  EXPECT_EQ((*chs)[2].remote_id, std::to_string(extra));
  EXPECT_FALSE((*chs)[2].chapter_number.has_value());
  // The whole id must be a number. Reading only its leading digits would turn "1x" into 1, which
  // may be the id of a real row.
  EXPECT_FALSE(local.Chapters(ctx, {"local", "", "1x"}));

  auto pages = local.ChapterPages(ctx, {"local", "", std::to_string(ch2)});
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].index, 0);
  EXPECT_EQ((*pages)[0].image_url, "/api/v1/pages/" + std::to_string(p0) + "/image");
  EXPECT_EQ((*pages)[1].image_url, "/api/v1/pages/" + std::to_string(p1) + "/image");
  EXPECT_TRUE((*pages)[1].headers.empty());
  EXPECT_EQ((*pages)[1].referer, "");
}

TEST(MockProviderTest, Catalogue) {
  // Nothing needs to listen at this address, since the test only compares the URLs built from it.
  auto mock = NewMockProvider("http://127.0.0.1:5555");
  util::Context ctx;
  EXPECT_EQ(mock->ID(), "mock");
  EXPECT_EQ(mock->Name(), "Mock Source");
  EXPECT_EQ(mock->Language(), "fr");
  auto caps = mock->Capabilities();
  EXPECT_TRUE(caps.search && caps.latest && caps.popular);
  EXPECT_FALSE(caps.filters || caps.authentication);
  // Announces popular and latest, yet offers neither listing.
  EXPECT_EQ(dynamic_cast<PopularProvider*>(mock.get()), nullptr);
  EXPECT_EQ(dynamic_cast<LatestProvider*>(mock.get()), nullptr);

  struct Case {
    std::string query;
    int page;
    size_t results;
  };
  // Matching ignores case, an empty query matches, and the single result fits on page 0, so page 1
  // is empty.
  for (const Case& c : {Case{"mock", 0, 1}, Case{"", 0, 1}, Case{"MaNgA", 0, 1}, Case{"zzz", 0, 0}, Case{"", 1, 0}}) {
    SCOPED_TRACE(c.query + "/" + std::to_string(c.page));
    auto r = mock->Search(ctx, c.query, c.page, {});
    ASSERT_TRUE(r);
    EXPECT_EQ(r->results.size(), c.results);
    EXPECT_FALSE(r->has_next_page);
  }

  auto m = mock->Manga(ctx, {"mock", "", "mock-manga-1"});
  ASSERT_TRUE(m);
  EXPECT_EQ(m->title, "Mock Manga");
  EXPECT_EQ(m->status, "ongoing");
  EXPECT_EQ(m->description, "Manga de test généré en mémoire, aucun contenu réel.");
  EXPECT_EQ(m->url, "http://127.0.0.1:5555/mock-manga-1");
  // The quote inside the id must come out escaped in the message.
  EXPECT_EQ(mock->Manga(ctx, {"mock", "", "x\"y"}).error().message, R"(mock provider: unknown manga "x\"y")");
  EXPECT_EQ(mock->Chapters(ctx, {"mock", "", "other"}).error().message, R"(mock provider: unknown manga "other")");

  auto chs = mock->Chapters(ctx, {"mock", "", "mock-manga-1"});
  ASSERT_TRUE(chs);
  ASSERT_EQ(chs->size(), 2u);
  EXPECT_EQ((*chs)[1].remote_id, "2");
  EXPECT_EQ((*chs)[1].name, "Chapter 2");
  EXPECT_EQ((*chs)[1].chapter_number, 2.0);
  EXPECT_EQ((*chs)[1].manga_remote_id, "mock-manga-1");

  auto pages = mock->ChapterPages(ctx, {"mock", "", "2"});
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].image_url, "http://127.0.0.1:5555/chapters/2/pages/0.png");
  EXPECT_EQ((*pages)[1].image_url, "http://127.0.0.1:5555/chapters/2/pages/1.png");
  EXPECT_EQ(mock->ChapterPages(ctx, {"mock", "", "1"})->size(), 3u);
  EXPECT_EQ(mock->ChapterPages(ctx, {"mock", "", "3"}).error().message, R"(mock provider: unknown chapter "3")");
}

// Decodes with libvips, a full PNG decoder, and checks size and every pixel.
void expectRedPNG(const std::string& png) {
  // A failed ASSERT in here leaves only this helper; the calling test goes on.
  ASSERT_EQ(VIPS_INIT("test_source"), 0);
  // Failing on warnings makes libvips refuse a damaged file that it would otherwise decode as far
  // as it can. The image reads from the caller's buffer without copying it, so `png` must outlive
  // `img`.
  VipsImage* img = vips_image_new_from_buffer(png.data(), png.size(), "", "fail_on", VIPS_FAIL_ON_WARNING, nullptr);
  ASSERT_NE(img, nullptr) << vips_error_buffer();
  EXPECT_EQ(vips_image_get_width(img), 40);
  EXPECT_EQ(vips_image_get_height(img), 60);
  ASSERT_EQ(vips_image_get_bands(img), 4);
  double minv[4], maxv[4];
  // When the smallest and the largest value of a band both equal the wanted one, every pixel of
  // that band has it.
  for (int band = 0; band < 4; ++band) {
    VipsImage* one = nullptr;
    ASSERT_EQ(vips_extract_band(img, &one, band, nullptr), 0);
    ASSERT_EQ(vips_min(one, &minv[band], nullptr), 0);
    ASSERT_EQ(vips_max(one, &maxv[band], nullptr), 0);
    g_object_unref(one);
  }
  g_object_unref(img);
  const double want[4] = {210, 70, 60, 255};
  for (int band = 0; band < 4; ++band) {
    EXPECT_EQ(minv[band], want[band]) << band;
    EXPECT_EQ(maxv[band], want[band]) << band;
  }
}

TEST(MockImageServerTest, SolidPNGDecodes) {
  // This image holds 60 rows of 1 filter byte and 40 × 4 colour bytes, 9660 in all, which fits one
  // stored block of at most 65535 bytes. The 300 × 300 image below needs 300 × 1201 = 360300
  // bytes, so it also tests the split into several blocks.
  expectRedPNG(EncodeSolidPNG(40, 60, 210, 70, 60, 255));
  // Larger than one stored deflate block.
  std::string big = EncodeSolidPNG(300, 300, 1, 2, 3, 4);
  // Calling this again in the same process is harmless, and it lets the test run on its own.
  ASSERT_EQ(VIPS_INIT("test_source"), 0);
  VipsImage* img = vips_image_new_from_buffer(big.data(), big.size(), "", "fail_on", VIPS_FAIL_ON_WARNING, nullptr);
  ASSERT_NE(img, nullptr) << vips_error_buffer();
  double avg = 0;
  VipsImage* band = nullptr;
  // Bands count from zero, so band 2 holds the third colour value given to the encoder, 3.
  ASSERT_EQ(vips_extract_band(img, &band, 2, nullptr), 0);
  ASSERT_EQ(vips_avg(band, &avg, nullptr), 0);
  EXPECT_EQ(avg, 3);
  g_object_unref(band);
  g_object_unref(img);
}

TEST(MockImageServerTest, EnableMockSourceServesThePages) {
  auto sink = std::make_shared<util::MemorySink>();
  auto log = std::make_shared<util::Logger>(sink);
  Registry registry;
  auto server = EnableMockSource(registry, log);
  ASSERT_TRUE(server) << server.error().message;
  const std::string base = (*server)->BaseURL();
  // Searching backwards from position 0 can only match at the start, so this tests for a prefix.
  // The port is left open because it is not known beforehand.
  EXPECT_EQ(base.rfind("http://127.0.0.1:", 0), 0u) << base;
  EXPECT_TRUE(sink->Contains("mock_source_enabled")) << "no event";
  EXPECT_TRUE(sink->Contains("image_server=" + base));

  auto provider = registry.Get("mock");
  ASSERT_TRUE(provider);
  auto pages = provider->ChapterPages(util::Context(), {"mock", "", "1"});
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 3u);
  testing::HttpClient client(base);
  for (const auto& page : *pages) {
    // This must hold before the base is cut off: the client already has the base address and takes
    // only the path.
    ASSERT_EQ(page.image_url.rfind(base, 0), 0u);
    auto r = client.Get(page.image_url.substr(base.size()));
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("Content-Type"), "image/png");
    expectRedPNG(r.body);
  }
  // Every path answers the same image.
  auto any = client.Get("/anything/else?x=1");
  EXPECT_EQ(any.status, 200);
  EXPECT_EQ(any.body, EncodeSolidPNG(40, 60, 210, 70, 60, 255));

  (*server)->Stop();
  // The log is checked after the stop, when a wrongly reported failure would already be in it.
  EXPECT_FALSE(sink->Contains("mock_image_server_stopped")) << "a requested stop is no failure";
}

}  // namespace
}  // namespace korvel::source
