// Series, pages and covers through the real korvel binary and a paired
// session, on a library folder made for the test. State that has no endpoint
// of its own here (favourites, archive, categories, progress, the sort
// setting, tampered paths) is written through a second database connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <vips/vips8>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "support/gunzip.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "thumb/cache.hpp"

using namespace korvel;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using korvel::testing::HttpClient;
using korvel::testing::HttpResponse;
using vips::VImage;

namespace {

using Rgb = std::vector<double>;
// Runs one server process for the whole suite and checks its answers over HTTP against files and
// rows the tests control. SetUpTestSuite draws the library, starts the server, waits for the scan
// and then opens the server's own database file for direct writes. Tests share that state: some
// restore what they change, while others leave archived, favourite, read or deleted items behind,
// so their order in the file matters. Flat colours make the images easy to judge, since a wrong
// crop shows up as the wrong colour at an edge.
const Rgb kRed{220, 30, 30}, kBlue{30, 30, 220}, kGreen{30, 200, 30};

// One flat colour over the whole size; the cast gives the encoders 8-bit bands.
VImage solid(int w, int h, const Rgb& c) { return VImage::black(w, h).new_from_image(c).cast(VIPS_FORMAT_UCHAR); }
// `inside` everywhere except where cond holds.
VImage twoColour(int w, int h, const Rgb& inside, const Rgb& outside, VImage cond) {
  // The black image only supplies the size for the two flat colours. The condition has to cover
  // the same width and height.
  VImage base = VImage::black(w, h);
  return cond.ifthenelse(base.new_from_image(outside), base.new_from_image(inside)).cast(VIPS_FORMAT_UCHAR);
}

// Compares the first three bands, since JPEG does not keep colours exactly. The tolerance is
// inclusive: for a wanted 220, a value of 196 passes and 195 does not. A pixel with fewer than
// three bands never matches.
bool near(const std::vector<double>& got, const Rgb& want, double tol = 24) {
  if (got.size() < 3) return false;
  for (int i = 0; i < 3; ++i)
    if (std::abs(got[i] - want[i]) > tol) return false;
  return true;
}

std::string slurp(const fs::path& p) { return korvel::testing::ReadFile(p); }

class SeriesServer : public ::testing::Test {
 protected:
  // Plain pointers, so that TearDownTestSuite decides when each object goes instead of leaving it
  // to static destruction.
  static inline korvel::testing::TempDir* root = nullptr;
  static inline korvel::testing::ServerProcess* srv = nullptr;
  static inline HttpClient* client = nullptr;
  static inline std::shared_ptr<database::Db> db;
  static inline std::map<std::string, int64_t> ids;  // slug → id

  static fs::path lib() { return root->Path() / "library"; }

  // The order matters: the files exist before the server starts, the client is paired before the
  // list is polled, and the database is opened once the scan has filled it.
  static void SetUpTestSuite() {
    thumb::InitImaging();
    root = new korvel::testing::TempDir();
    const fs::path L = lib();
    // Night Train: explicit PNG cover whose bottom 100 rows must be cropped
    // away; two chapters, pages of three formats.
    fs::create_directories(L / "Night Train" / "Chapitre 1");
    fs::create_directories(L / "Night Train" / "Chapitre 2");
    // Band 1 of xyz is the row number, so rows 1500 to 1599 are blue. Removing those 100 rows
    // leaves 1000 by 1500, a 2:3 cover that is red all over.
    twoColour(1000, 1600, kRed, kBlue, VImage::xyz(1000, 1600)[1] >= 1500)
        .write_to_file((L / "Night Train" / "cover.png").c_str());
    solid(800, 1200, kRed).jpegsave((L / "Night Train" / "Chapitre 1" / "001.jpg").c_str());
    solid(640, 960, kGreen).write_to_file((L / "Night Train" / "Chapitre 1" / "002.png").c_str());
    solid(700, 1000, kBlue).jpegsave((L / "Night Train" / "Chapitre 1" / "003.jpg").c_str());
    solid(800, 1200, kGreen).jpegsave((L / "Night Train" / "Chapitre 2" / "001.jpg").c_str());
    // Wide One: a wide cover whose sides must be cropped away.
    fs::create_directories(L / "Wide One" / "Chapitre 1");
    // Band 0 is the column number. Columns 467 to 1132 stay red, 666 of them, which is two thirds
    // of the height of 1000; the green on both sides lies outside a centred 2:3 crop.
    VImage x = VImage::xyz(1600, 1000)[0];
    twoColour(1600, 1000, kRed, kGreen, (x < 467) | (x >= 1133)).jpegsave((L / "Wide One" / "cover.jpg").c_str());
    solid(100, 150, kRed).jpegsave((L / "Wide One" / "Chapitre 1" / "001.jpg").c_str());
    // Odd Cover: a cover no decoder of ours reads.
    fs::create_directories(L / "Odd Cover" / "Chapitre 1");
    // The length is given because the text starts with a zero byte, where a plain C string would
    // end: 4 + 8 + 4 + 12 = 28 bytes.
    std::ofstream(L / "Odd Cover" / "cover.avif", std::ios::binary) << std::string(
        "\0\0\0\x1c"
        "ftypavif\0\0\0\0avifmif1miaf",
        28);
    solid(100, 150, kRed).jpegsave((L / "Odd Cover" / "Chapitre 1" / "001.jpg").c_str());
    // Plain series for sorts and filters.
    for (const char* t : {"Alpha", "Bravo", "Charlie", "Delta"}) {
      // Two chapters of one page each: enough to tell in progress from finished.
      fs::create_directories(L / t / "Ch 1");
      fs::create_directories(L / t / "Ch 2");
      solid(60, 90, kRed).jpegsave((L / t / "Ch 1" / "1.jpg").c_str());
      solid(60, 90, kRed).jpegsave((L / t / "Ch 2" / "1.jpg").c_str());
    }
    // A file beside the library that nothing may ever serve.
    std::ofstream(root->Path() / "secret.jpg") << "outside the library";

    korvel::testing::ServerProcess::Options o;
    o.env["KORVEL_LIBRARY_DIR"] = L.string();
    o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
    o.env["KORVEL_SUWAYOMI_URL"] = "http://127.0.0.1:1";
    srv = new korvel::testing::ServerProcess(o);
    ASSERT_TRUE(srv->Start()) << srv->Failure();
    client = new HttpClient(korvel::testing::PairFirstClient(srv->BaseURL()));
    // The first scan runs in the background; wait for every series.
    for (int i = 0; i < 300; ++i) {
      auto r = client->Get("/api/v1/mangas");
      if (r.status == 200 && json::parse(r.body).at("mangas").as_array().size() == 7) break;
      std::this_thread::sleep_for(100ms);
    }
    // Asked again after the wait, so that a scan that never finished fails on the count below with
    // the last list in the message.
    auto r = client->Get("/api/v1/mangas");
    ASSERT_EQ(r.status, 200) << r.body;
    const json::value listed = json::parse(r.body);
    for (const auto& m : listed.at("mangas").as_array())
      ids[std::string(m.at("slug").as_string())] = m.at("id").as_int64();
    ASSERT_EQ(ids.size(), 7u) << r.body;
    // This is the file the running server uses, so rows written here are seen by its next queries.
    auto opened = database::Open((fs::path(srv->DataDir()) / "korvel.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db = *opened;
    // A series row whose chapters are all gone (the scan skips a folder
    // without chapters, so it is written here).
    sql("INSERT INTO mangas (slug, title, title_normalized) VALUES ('empty', 'Empty', 'empty')");
    // Added after the count of seven was checked, because this series never appears in the list.
    ids["empty"] = queryInt("SELECT id FROM mangas WHERE slug = 'empty'");
  }

  // Goes in the reverse of the setup: the second connection, the client, the server, and last the
  // folder it serves from. The guards cover a setup that stopped half way. Stopping must give exit
  // code 0, or the suite fails.
  static void TearDownTestSuite() {
    if (db) db->Close();
    db.reset();
    delete client;
    if (srv) {
      EXPECT_EQ(srv->Stop(), 0) << srv->Stderr();
    }
    delete srv;
    delete root;
  }

  // A failed statement is fatal for this helper alone; the calling test goes on with a recorded
  // failure.
  static void sql(const std::string& statement) {
    auto c = db->Acquire();
    auto r = c.Exec(statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().message;
  }

  // Returns the first column of the first row. The check on the row is double because a step can
  // fail, or succeed without finding a row.
  static int64_t queryInt(const std::string& q) {
    auto c = db->Acquire();
    auto st = c.Prepare(q);
    EXPECT_TRUE(st);
    auto row = st->Step();
    EXPECT_TRUE(row && *row);
    return st->Int(0);
  }

  // Checks the status and still returns the body, so error answers can be read the same way. An
  // empty body becomes a null value, as the parser would reject it.
  json::value getJSON(const std::string& path, long status = 200) {
    auto r = client->Get(path);
    EXPECT_EQ(r.status, status) << path << ": " << r.body;
    return r.body.empty() ? json::value() : json::parse(r.body);
  }

  std::vector<std::string> slugs(const std::string& query) {
    std::vector<std::string> out;
    // Held in a named value because a loop directly over the temporary's array would outlive the
    // parsed document.
    const json::value body = getJSON("/api/v1/mangas" + query);
    for (const auto& m : body.at("mangas").as_array()) out.emplace_back(m.at("slug").as_string());
    return out;
  }

  // Chapter ids of a series in reading order.
  std::vector<int64_t> chapters(const std::string& slug) {
    std::vector<int64_t> out;
    const json::value body = getJSON("/api/v1/mangas/" + std::to_string(ids[slug]));
    for (const auto& c : body.at("chapters").as_array()) out.push_back(c.at("id").as_int64());
    return out;
  }

  // Returns a copy of the array, since the parsed answer it comes from ends with this statement.
  json::array pages(int64_t chapter) {
    return getJSON("/api/v1/chapters/" + std::to_string(chapter) + "/pages").at("pages").as_array();
  }
};

}  // namespace

// Must run before the tests that follow: it expects a list without favourites or progress at the
// start. The archived, favourite, category and progress rows it writes stay; the sort setting
// alone is removed.
TEST_F(SeriesServer, ListFiltersSortsAndGroups) {
  const std::vector<std::string> all{"alpha", "bravo", "charlie", "delta", "night-train", "odd-cover", "wide-one"};
  EXPECT_EQ(slugs(""), all);  // "empty" has no chapter

  sql(fmt::format("UPDATE mangas SET archived = 1 WHERE id = {}", ids["delta"]));
  sql(fmt::format("INSERT INTO favorites (manga_id) VALUES ({})", ids["charlie"]));
  sql(fmt::format("INSERT INTO manga_categories (manga_id, name) VALUES ({0}, 'Polar'), ({1}, 'polar')", ids["bravo"],
                  ids["wide-one"]));
  // Bravo in progress; Alpha finished on its last chapter.
  const auto a = chapters("alpha"), b = chapters("bravo");
  // Both chapters of Alpha are completed, so it has nothing unread. Bravo has one unfinished
  // chapter, which puts it in the middle group.
  sql(
      fmt::format("INSERT INTO reading_progress (manga_id, chapter_id, page_index, completed, reader_session_id, "
                  "client_sequence, updated_at) VALUES ({}, {}, 0, 1, 's', 1, '2030-01-01T00:00:00.000Z'), "
                  "({}, {}, 0, 1, 's', 2, '2030-01-01T00:00:00.000Z'), "
                  "({}, {}, 1, 0, 's', 3, '2030-01-02T00:00:00.000Z')",
                  ids["alpha"], a[0], ids["alpha"], a[1], ids["bravo"], b[0]));
  // A date later than the scan makes Wide One the newest of the third group.
  sql(fmt::format("UPDATE mangas SET updated_at = '2031-01-01T00:00:00.000Z' WHERE id = {}", ids["wide-one"]));

  struct Case {
    std::string sort, query;
    std::vector<std::string> want;
  };
  // Charlie, the favourite, and Bravo, in progress, lead in all the unfiltered cases. Behind them
  // "unread" ranks Night Train first with 2 chapters, then two series with 1, then Alpha with 0.
  // "last_read" starts with Alpha, the one series of that group with progress, and the rest keep
  // title order.
  const Case cases[] = {
      {"title", "", {"charlie", "bravo", "alpha", "night-train", "odd-cover", "wide-one"}},
      {"title", "?filter=archived", {"delta"}},
      {"title", "?category=Polar", {"bravo"}},
      {"title", "?category=polar", {"wide-one"}},
      {"title", "?q=train", {"night-train"}},
      {"title", "?q=delta", {}},
      {"recent", "", {"charlie", "bravo", "wide-one", "alpha", "night-train", "odd-cover"}},
      {"unread", "", {"charlie", "bravo", "night-train", "odd-cover", "wide-one", "alpha"}},
      {"last_read", "", {"charlie", "bravo", "alpha", "night-train", "odd-cover", "wide-one"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sort + " " + c.query);
    // The key exists from the second case on, so the insert has to turn into an update.
    sql("INSERT INTO app_settings (key, value) VALUES ('library_sort', '" + c.sort +
        "') ON CONFLICT(key) DO UPDATE SET value = excluded.value");
    auto body = getJSON("/api/v1/mangas" + c.query);
    EXPECT_EQ(body.at("sort"), json::value(c.sort));
    std::vector<std::string> got;
    for (const auto& m : body.at("mangas").as_array()) got.emplace_back(m.at("slug").as_string());
    // "recent" ties (same scan time) keep title order, so compare where the
    // order is decided: the whole list for the others.
    if (c.sort == "recent") {
      // Guards the iterators below, which reach three places in. Those three are decided by the
      // favourite, by the progress and by the 2031 date.
      ASSERT_GE(got.size(), 3u);
      EXPECT_EQ(std::vector(got.begin(), got.begin() + 3), std::vector(c.want.begin(), c.want.begin() + 3));
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
  // Puts the default sort back for the tests that follow.
  sql("DELETE FROM app_settings WHERE key = 'library_sort'");

  auto body = getJSON("/api/v1/mangas?filter=archived");
  EXPECT_EQ(body.at("mangas").at(0).at("archived"), true);
  // Without a session the list is refused.
  HttpClient anon(srv->BaseURL());
  EXPECT_EQ(anon.Get("/api/v1/mangas").status, 401);
}

// The list is kept between requests while nothing changes: a change made
// through the API or by another connection to the file shows at once, in the
// plain answer and in the compressed one alike.
TEST_F(SeriesServer, ListAnswerFollowsEveryChangeCompressedOrNot) {
  const korvel::testing::HeaderList gzip{{"Accept-Encoding", "gzip"}};
  // Fetches the list plain and compressed at one point in time and returns the plain one for
  // further checks. Both answers must name Accept-Encoding in Vary, so that a cache does not hand
  // one form to a client that asked for the other.
  auto both = [&](const char* step) {
    SCOPED_TRACE(step);
    auto plain = client->Get("/api/v1/mangas");
    auto packed = client->Get("/api/v1/mangas", gzip);
    EXPECT_EQ(plain.status, 200);
    EXPECT_EQ(packed.status, 200);
    EXPECT_EQ(plain.Header("Content-Encoding"), "");
    EXPECT_EQ(packed.Header("Content-Encoding"), "gzip");
    EXPECT_NE(packed.Header("Vary").find("Accept-Encoding"), std::string::npos);
    EXPECT_NE(plain.Header("Vary").find("Accept-Encoding"), std::string::npos);
    EXPECT_EQ(korvel::testing::gunzip(packed.body), plain.body);
    return json::parse(plain.body).at("mangas").as_array();
  };
  // Returns an empty object for a missing slug, so the member lookup that follows throws and the
  // test fails.
  auto find = [](const json::array& list, const std::string& slug) {
    for (const auto& m : list)
      if (m.at("slug").as_string() == slug) return m.as_object();
    return json::object{};
  };
  const auto before = both("first");
  // Nothing has changed since the first pair, so this is the repeated request.
  EXPECT_EQ(both("again").size(), before.size());
  EXPECT_EQ(find(before, "odd-cover").at("favorite"), json::value(false));

  ASSERT_EQ(client->Post("/api/v1/mangas/" + std::to_string(ids["odd-cover"]) + "/favorite", "").status, 204);
  EXPECT_EQ(find(both("favourite added through the API"), "odd-cover").at("favorite"), json::value(true));

  // This write does not pass through the server, which must still notice it on the next request.
  sql(fmt::format("UPDATE mangas SET author = 'Autre Main' WHERE id = {}", ids["alpha"]));
  EXPECT_EQ(find(both("author written by another connection"), "alpha").at("author"), json::value("Autre Main"));

  ASSERT_EQ(client->Delete("/api/v1/mangas/" + std::to_string(ids["odd-cover"]) + "/favorite").status, 204);
  sql(fmt::format("UPDATE mangas SET author = '' WHERE id = {}", ids["alpha"]));
  const auto after = both("back as before");
  // Compares the whole serialised list, so undoing the two changes must bring back the same order
  // and members, dates included.
  EXPECT_EQ(json::serialize(after), json::serialize(before));
}

TEST_F(SeriesServer, DetailAndPageList) {
  auto d = getJSON("/api/v1/mangas/" + std::to_string(ids["night-train"]));
  EXPECT_EQ(d.at("title"), "Night Train");
  EXPECT_EQ(d.at("cover_url"), json::value("/api/v1/covers/" + std::to_string(ids["night-train"])));
  EXPECT_EQ(d.at("chapter_count"), 2);
  const auto& ch = d.at("chapters").as_array();
  ASSERT_EQ(ch.size(), 2u);
  EXPECT_EQ(ch[0].at("page_count"), 3);
  EXPECT_EQ(ch[0].at("read"), false);
  EXPECT_EQ(d.at("followed"), false);

  // The call itself checks for status 200.
  getJSON("/api/v1/mangas/" + std::to_string(ids["empty"]));  // no chapter, still a detail
  EXPECT_EQ(getJSON("/api/v1/mangas/99999", 404).at("error").at("code"), "manga_not_found");
  EXPECT_EQ(getJSON("/api/v1/mangas/12abc", 400).at("error").at("code"), "invalid_id");

  const int64_t c1 = ch[0].at("id").as_int64();
  auto body = getJSON("/api/v1/chapters/" + std::to_string(c1) + "/pages");
  EXPECT_EQ(body.at("chapter_id"), c1);
  EXPECT_EQ(body.at("page_count"), 3);
  // Converted to a double first, because the value may parse as an integer or as a floating
  // number.
  EXPECT_EQ(body.at("series_page_aspect").to_number<double>(), 0.0);
  const auto& p = body.at("pages").as_array();
  struct Want {
    int index, w, h;
  };
  // The sizes are those drawn in the setup for 001.jpg, 002.png and 003.jpg, so this also checks
  // that pages follow their file names and are numbered from zero.
  const Want want[] = {{0, 800, 1200}, {1, 640, 960}, {2, 700, 1000}};
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(p[i].at("index"), want[i].index);
    EXPECT_EQ(p[i].at("width"), want[i].w);
    EXPECT_EQ(p[i].at("height"), want[i].h);
    EXPECT_EQ(p[i].at("url"), json::value("/api/v1/pages/" + std::to_string(p[i].at("id").as_int64()) + "/image"));
  }
  // The stored value is passed through as it is, negative included, and is set back to 0
  // afterwards.
  sql(fmt::format("UPDATE mangas SET page_aspect = -1 WHERE id = {}", ids["night-train"]));
  EXPECT_EQ(getJSON("/api/v1/chapters/" + std::to_string(c1) + "/pages").at("series_page_aspect").to_number<double>(),
            -1.0);
  sql(fmt::format("UPDATE mangas SET page_aspect = 0 WHERE id = {}", ids["night-train"]));

  for (const char* bad : {"/api/v1/chapters/99999/pages"}) {
    auto e = getJSON(bad, 404).at("error");
    EXPECT_EQ(e.at("code"), "chapter_not_found");
    EXPECT_EQ(e.at("message"), "Chapitre introuvable ou sans page");
  }
}

TEST_F(SeriesServer, PageImagesRangesAndRevalidation) {
  const auto c1 = chapters("night-train")[0];
  const auto p = pages(c1);
  const std::string url = std::string(p[0].at("url").as_string());
  const fs::path file = lib() / "Night Train" / "Chapitre 1" / "001.jpg";
  // The answers are compared with the file itself, so a page that was encoded again would fail.
  const std::string bytes = slurp(file);

  auto r = client->Get(url);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.body, bytes);
  EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=86400, immutable");
  const std::string lastModified = r.Header("Last-Modified");
  ASSERT_FALSE(lastModified.empty());
  // The PNG page keeps its stored type.
  EXPECT_EQ(client->Get(std::string(p[1].at("url").as_string())).Header("Content-Type"), "image/png");

  // Both ends of a range are included, so 100-1099 is 1000 bytes. The form "-10" below asks for
  // the last ten.
  auto part = client->Get(url, {{"Range", "bytes=100-1099"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.body, bytes.substr(100, 1000));
  EXPECT_EQ(part.Header("Content-Range"), fmt::format("bytes 100-1099/{}", bytes.size()));
  auto tail = client->Get(url, {{"Range", "bytes=-10"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.body, bytes.substr(bytes.size() - 10));

  // Sends back the date the server gave, so the copy counts as current and no body follows.
  auto again = client->Get(url, {{"If-Modified-Since", lastModified}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());

  EXPECT_EQ(getJSON("/api/v1/pages/12abc/image", 400).at("error").at("code"), "invalid_id");
  auto unknown = getJSON("/api/v1/pages/999999/image", 404).at("error");
  EXPECT_EQ(unknown.at("code"), "page_not_found");
  EXPECT_EQ(unknown.at("message"), "Page introuvable");
}

TEST_F(SeriesServer, StoredPathsNeverLeaveTheLibrary) {
  const auto c2 = chapters("night-train")[1];
  const int64_t page = pages(c2)[0].at("id").as_int64();
  const std::string url = "/api/v1/pages/" + std::to_string(page) + "/image";
  // The text the setup wrote to secret.jpg, next to the library folder. Finding it in an answer
  // means that a path led outside.
  const std::string secret = "outside the library";

  // Tampered page file names and chapter folders.
  const std::string cases[] = {"../../secret.jpg", "../../../secret.jpg", "/etc/passwd", "..\\..\\secret.jpg",
                               "a/../../../secret.jpg"};
  // The page lies two folders below the library root. Three steps up therefore reach the real
  // secret.jpg, while two steps end inside the library, where no such file exists. The exact
  // status is left open; it just may not be 200.
  for (const auto& name : cases) {
    SCOPED_TRACE(name);
    sql(fmt::format("UPDATE pages SET filename = '{}' WHERE id = {}", name, page));
    auto r = client->Get(url);
    EXPECT_EQ(r.body.find(secret), std::string::npos);
    EXPECT_NE(r.status, 200);
  }
  // The true name comes back first, so that the refusals below are due to the folder and not to
  // the file name.
  sql(fmt::format("UPDATE pages SET filename = '001.jpg' WHERE id = {}", page));
  for (const std::string dir : {"../", "..", "Night Train/../..", "/tmp"}) {
    SCOPED_TRACE(dir);
    sql(fmt::format("UPDATE chapters SET directory_path = '{}' WHERE id = {}", dir, c2));
    auto r = client->Get(url);
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(json::parse(r.body).at("error").at("code"), "page_not_found");
  }
  // Ids are numbers only: path tricks in the id never reach a lookup.
  for (const char* path : {"/api/v1/pages/..%2F..%2Fsecret.jpg/image", "/api/v1/pages/1%2F..%2F2/image",
                           "/api/v1/pages/-1/image", "/api/v1/pages/0x10/image"}) {
    SCOPED_TRACE(path);
    auto r = client->Get(path);
    // Either code will do, depending on whether the id or the route is refused.
    EXPECT_TRUE(r.status == 400 || r.status == 404) << r.status;
    EXPECT_EQ(r.body.find(secret), std::string::npos);
  }
  // A chapter folder that cleans down to the library root is never deleted.
  sql(fmt::format("UPDATE chapters SET directory_path = 'Night Train/..' WHERE id = {}", c2));
  // The folder resolves to the library itself, so carrying out the deletion would take the other
  // series along. The check on Alpha's page shows that the files are still there.
  auto del = client->Delete("/api/v1/chapters/" + std::to_string(c2));
  EXPECT_EQ(del.status, 500);
  EXPECT_EQ(json::parse(del.body).at("error").at("message"), "Impossible de localiser le dossier du chapitre");
  EXPECT_TRUE(fs::exists(lib() / "Alpha" / "Ch 1" / "1.jpg"));
  sql(fmt::format("UPDATE chapters SET directory_path = 'Night Train/Chapitre 2' WHERE id = {}", c2));
  // With the true path back the page is served again, which shows that the 404s above came from
  // the stored paths and not from a missing page.
  EXPECT_EQ(client->Get(url).status, 200);

  // Covers: a stored path out of the root, and none at all.
  const int64_t wide = ids["wide-one"];
  // Relative to the library this names a file that does exist, so the 404 cannot come from a
  // missing file.
  sql(fmt::format("UPDATE mangas SET cover_path = '../secret.jpg' WHERE id = {}", wide));
  auto r = client->Get("/api/v1/covers/" + std::to_string(wide));
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(json::parse(r.body).at("error").at("code"), "cover_not_found");
  sql(fmt::format("UPDATE mangas SET cover_path = '' WHERE id = {}", wide));
  EXPECT_EQ(client->Get("/api/v1/covers/" + std::to_string(wide)).status, 404);
  // Restored because the thumbnail test needs this cover.
  sql(fmt::format("UPDATE mangas SET cover_path = 'Wide One/cover.jpg' WHERE id = {}", wide));
}

TEST_F(SeriesServer, CoverThumbnails) {
  const fs::path thumbs = fs::path(srv->DataDir()) / "thumbnails";
  // Counts the finished thumbnails. The folder may not exist before the first cover is asked for,
  // and that counts as none.
  auto count = [&] {
    size_t n = 0;
    if (fs::exists(thumbs))
      for (auto& e : fs::directory_iterator(thumbs)) n += e.path().extension() == ".jpg";
    return n;
  };
  struct Case {
    const char* slug;
    int w, h;
    Rgb edge;
  };
  // Both covers end at 600 by 900: Night Train is cut to 1000 by 1500 and scaled by 0.6, Wide One
  // is cut to about 667 by 1000 and scaled by 0.9. Red at the corners shows that the right part
  // was cut.
  for (const auto& c : {Case{"night-train", 600, 900, kRed}, Case{"wide-one", 600, 900, kRed}}) {
    SCOPED_TRACE(c.slug);
    const std::string url = "/api/v1/covers/" + std::to_string(ids[c.slug]);
    auto r = client->Get(url);
    ASSERT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.Header("Content-Type"), "image/jpeg");
    EXPECT_EQ(r.Header("Cache-Control"), "private, max-age=86400");
    const std::string etag = r.Header("ETag");
    // 23 characters with the two quotes: the letter t and 20 more between them.
    EXPECT_EQ(etag.size(), 23u);
    EXPECT_EQ(etag.substr(0, 2), "\"t");
    VImage im = VImage::new_from_buffer(r.body, "");
    // The loader is chosen from the bytes, so this proves that the PNG cover of Night Train also
    // comes out as a JPEG.
    EXPECT_EQ(im.get_string("vips-loader"), std::string("jpegload_buffer"));
    EXPECT_EQ(im.width(), c.w);
    EXPECT_EQ(im.height(), c.h);
    // The cropped-away parts (blue bottom, green sides) never show; a couple
    // of pixels in, past the JPEG source's chroma blocks at the boundary.
    for (auto [x, y] : {std::pair{2, 2}, {c.w - 3, 2}, {2, c.h - 3}, {c.w - 3, c.h - 3}})
      EXPECT_TRUE(near(im.getpoint(x, y), c.edge)) << x << "," << y;

    // Taken after the first request, so the second one must not add a file.
    const size_t made = count();
    auto second = client->Get(url);
    EXPECT_EQ(second.body, r.body);
    EXPECT_EQ(second.Header("ETag"), etag);
    EXPECT_EQ(count(), made);  // served from the cache
    auto revalidate = client->Get(url, {{"If-None-Match", etag}});
    EXPECT_EQ(revalidate.status, 304);
    EXPECT_TRUE(revalidate.body.empty());
  }

  // Rewriting the cover in place gives a new thumbnail; the old one stays.
  const std::string url = "/api/v1/covers/" + std::to_string(ids["night-train"]);
  const auto before = client->Get(url);
  const size_t made = count();
  const fs::path cover = lib() / "Night Train" / "cover.png";
  solid(300, 450, kGreen).write_to_file(cover.c_str());
  // Moves the file time well past the old one, so the change does not depend on how finely the
  // file system stores times.
  fs::last_write_time(cover, fs::last_write_time(cover) + 5s);
  auto after = client->Get(url);
  ASSERT_EQ(after.status, 200);
  EXPECT_NE(after.Header("ETag"), before.Header("ETag"));
  EXPECT_EQ(count(), made + 1);
  VImage im = VImage::new_from_buffer(after.body, "");
  // The new cover is smaller than the 600 pixel limit and keeps its width; it is not enlarged.
  EXPECT_EQ(im.width(), 300);
  EXPECT_TRUE(near(im.getpoint(150, 200), kGreen));
  // The old tag no longer matches, so the full answer is sent instead of a 304.
  EXPECT_EQ(client->Get(url, {{"If-None-Match", before.Header("ETag")}}).status, 200);

  // A cover no decoder reads is served as it is, with the shorter lifetime.
  auto odd = client->Get("/api/v1/covers/" + std::to_string(ids["odd-cover"]));
  EXPECT_EQ(odd.status, 200);
  EXPECT_EQ(odd.body, slurp(lib() / "Odd Cover" / "cover.avif"));
  EXPECT_EQ(odd.Header("Cache-Control"), "private, max-age=3600");
  EXPECT_FALSE(odd.HasHeader("ETag"));

  EXPECT_EQ(getJSON("/api/v1/covers/99999", 404).at("error").at("code"), "manga_not_found");
  EXPECT_EQ(getJSON("/api/v1/covers/x1", 400).at("error").at("code"), "invalid_id");
  // The empty series has no chapter, so the scan gave it no cover.
  EXPECT_EQ(getJSON("/api/v1/covers/" + std::to_string(ids["empty"]), 404).at("error").at("code"), "cover_not_found");
  // No temporary file may remain beside the thumbnails; rfind from position 0 tests for the
  // prefix.
  for (auto& e : fs::directory_iterator(thumbs))
    EXPECT_NE(e.path().filename().string().rfind("tmp-", 0), 0u) << e.path();
}

// Kept at the end of the suite because it removes folders of Charlie and a page file of Bravo for
// good.
TEST_F(SeriesServer, DeleteChapter) {
  // Charlie's second chapter goes: folder first, then the row.
  const auto before = chapters("charlie");
  ASSERT_EQ(before.size(), 2u);
  // The page id is read before the deletion, as it cannot be listed afterwards.
  const int64_t page = pages(before[1])[0].at("id").as_int64();
  auto r = client->Delete("/api/v1/chapters/" + std::to_string(before[1]));
  EXPECT_EQ(r.status, 204);
  EXPECT_TRUE(r.body.empty());
  EXPECT_FALSE(fs::exists(lib() / "Charlie" / "Ch 2"));
  EXPECT_TRUE(fs::exists(lib() / "Charlie" / "Ch 1" / "1.jpg"));
  EXPECT_EQ(chapters("charlie"), std::vector<int64_t>{before[0]});
  // The page rows must go with their chapter, which is checked in the database and then through
  // the image address.
  EXPECT_EQ(queryInt(fmt::format("SELECT COUNT(*) FROM pages WHERE id = {}", page)), 0);
  EXPECT_EQ(getJSON("/api/v1/pages/" + std::to_string(page) + "/image", 404).at("error").at("code"), "page_not_found");

  auto again = client->Delete("/api/v1/chapters/" + std::to_string(before[1]));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(json::parse(again.body).at("error").at("message"), "Chapitre introuvable");
  EXPECT_EQ(client->Delete("/api/v1/chapters/abc").status, 400);

  // A folder already gone counts as deleted; the last chapter leaves the
  // series in place but out of the list.
  fs::remove_all(lib() / "Charlie" / "Ch 1");
  EXPECT_EQ(client->Delete("/api/v1/chapters/" + std::to_string(before[0])).status, 204);
  auto list = slugs("");
  EXPECT_EQ(std::count(list.begin(), list.end(), "charlie"), 0);
  // The series row outlives its last chapter, so the detail still answers, with a count of zero.
  EXPECT_EQ(getJSON("/api/v1/mangas/" + std::to_string(ids["charlie"])).at("chapter_count"), 0);

  // A page whose file vanished answers the file server's plain 404.
  const auto c1 = chapters("bravo")[1];
  const std::string url(pages(c1)[0].at("url").as_string());
  // The row stays and the file goes, so the lookup succeeds and the failure comes from opening the
  // file. That is why the answer is plain text and not the JSON error.
  fs::remove(lib() / "Bravo" / "Ch 2" / "1.jpg");
  auto gone = client->Get(url);
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(gone.body.rfind("404 page not found", 0), 0u);
}
