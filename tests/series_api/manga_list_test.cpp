// The series list and detail, through MangaHandler on a real database.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/handlers/manga_handler.hpp"
#include "database/sqlite.hpp"
#include "repository/category_repository.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/favorite_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/progress_repository.hpp"
#include "repository/settings_repository.hpp"
#include "source/mock_provider.hpp"
#include "source/registry.hpp"
#include "storage/storage.hpp"
#include "support/fresh_db.hpp"
#include "textnorm/textnorm.hpp"

using namespace korvel;
namespace json = boost::json;
using handlers::MangaHandler;

namespace {

// Calls MangaHandler's List and Get in process and checks the JSON they return against rows
// written through the repositories. The Library fixture holds the database, the repositories and
// one handler built over them. A test first creates series with add, which records their ids by
// title, and then reads, favourites, archives or follows them through those ids. Dates that decide
// an order are overwritten by SQL, so the expected lists do not depend on the clock. The call
// helper turns a query or an id into a request and hands back the status with the parsed body.
struct Answer {
  int status = 0;
  json::value body;
};

// Takes the handler method as a member pointer, so List and Get share one path. The query is
// passed raw, still percent-encoded. An empty id leaves the parameter out altogether, and an empty
// response body leaves the JSON value null instead of making the parser throw.
Answer call(http::Response (MangaHandler::*fn)(http::Request&), MangaHandler& h, std::string query,
            std::string id = "") {
  http::Request r;
  r.method = "GET";
  r.raw_query = std::move(query);
  if (!id.empty()) r.params = {{"id", id}};
  auto resp = (h.*fn)(r);
  Answer a{resp.status, {}};
  if (!resp.Body().empty()) a.body = json::parse(resp.Body());
  return a;
}

// A small library: every series gets `chapters` numbered chapters.
class Library : public ::testing::Test {
 protected:
  // Must stay the first member: the repositories below are initialised from f.db in declaration
  // order, and they are destroyed before it.
  korvel::testing::FreshDb f;
  util::Context ctx;
  std::shared_ptr<repository::MangaRepository> mangas = std::make_shared<repository::MangaRepository>(f.db);
  std::shared_ptr<repository::ChapterRepository> chapters = std::make_shared<repository::ChapterRepository>(f.db);
  std::shared_ptr<repository::ProgressRepository> progress = std::make_shared<repository::ProgressRepository>(f.db);
  std::shared_ptr<repository::FavoriteRepository> favorites = std::make_shared<repository::FavoriteRepository>(f.db);
  std::shared_ptr<repository::CategoryRepository> categories = std::make_shared<repository::CategoryRepository>(f.db);
  std::shared_ptr<repository::SettingsRepository> settings = std::make_shared<repository::SettingsRepository>(f.db);
  std::shared_ptr<repository::FollowRepository> follows = std::make_shared<repository::FollowRepository>(f.db);
  std::shared_ptr<repository::DownloadJobRepository> jobs = std::make_shared<repository::DownloadJobRepository>(f.db);
  std::shared_ptr<source::Registry> registry = source::NewRegistry();
  // Declared after the repositories and the registry because handlerWith reads those members while
  // the fixture is still being constructed.
  MangaHandler h = handlerWith(settings);
  std::map<std::string, int64_t> ids;
  // Ids in creation order, so chapter n of a title sits at index n - 1.
  std::map<std::string, std::vector<int64_t>> chapterIDs;

  // The settings repository is a parameter so that a test can pass null for it. The other
  // repositories are shared, so handlers built here look at the same rows.
  MangaHandler handlerWith(std::shared_ptr<repository::SettingsRepository> sortSetting) {
    return MangaHandler(std::make_shared<catalogue::SeriesCatalogue>(mangas, chapters, favorites, progress, jobs,
                                                                     categories, sortSetting, follows, registry),
                        nullptr);
  }

  // Stores a series with chapters numbered 1 to n and returns its id. The expectations are EXPECT
  // and not ASSERT because gtest's fatal assertions need a function returning void.
  int64_t add(const std::string& title, int n, const std::string& updatedAt, const std::string& author = "") {
    repository::Manga m;
    m.Slug = textnorm::Normalize(title);
    for (auto& c : m.Slug)
      if (c == ' ') c = '-';
    m.Title = title;
    m.TitleNormalized = textnorm::Normalize(title);
    m.Author = author;
    m.CoverPath = title + "/cover.jpg";
    EXPECT_TRUE(mangas->Upsert(ctx, m));
    for (int i = 1; i <= n; ++i) {
      repository::Chapter c;
      c.MangaID = m.ID;
      c.ChapterKey = std::to_string(i);
      c.ChapterNumber = i;
      c.DirectoryPath = title + "/Chapitre " + std::to_string(i);
      // Chapters 1 and 2 fall in volume "1" and later ones in "2": a series of three chapters has
      // two volumes, a series of two has one.
      c.Volume = i <= 2 ? "1" : "2";
      // The zero is fixed in the text, so the date is well formed for n up to 9.
      c.PublishedAt = "2024-01-0" + std::to_string(i) + "T00:00:00.000Z";
      auto stored = chapters->Upsert(ctx, c);
      EXPECT_TRUE(stored);
      chapterIDs[title].push_back(stored->ID);
    }
    // The date is set after the upserts, so whatever they stored in updated_at is replaced by the
    // value the test sorts on.
    auto conn = f.db->Acquire();
    EXPECT_TRUE(conn.Exec(fmt::format("UPDATE mangas SET updated_at = '{}' WHERE id = {}", updatedAt, m.ID)));
    ids[title] = m.ID;
    return m.ID;
  }

  // Records progress on one chapter, given by its index from zero. The title must have been
  // through add with enough chapters, since neither lookup checks for a missing entry.
  void read(const std::string& title, int chapterIndex, int page, bool completed) {
    repository::ReadingProgress p;
    p.manga_id = ids[title];
    p.chapter_id = chapterIDs[title][chapterIndex];
    p.page_index = page;
    p.completed = completed;
    p.reader_session_id = "test";
    // One counter gives both the sequence number and the day of the date written below, so a later
    // call is a later read: the first lands on 2024-03-01, the second on 2024-03-02. That leaves
    // room for 31 calls in a test.
    p.client_sequence = ++seq_;
    ASSERT_TRUE(progress->Upsert(ctx, p));
    auto conn = f.db->Acquire();
    ASSERT_TRUE(
        conn.Exec(fmt::format("UPDATE reading_progress SET updated_at = '2024-03-{:02}T00:00:00.000Z' "
                              "WHERE chapter_id = {}",
                              seq_, p.chapter_id)));
  }

  // Keeps the order of the answer, so comparing the result checks the sort as well as the content.
  std::vector<std::string> titles(const json::value& body) {
    std::vector<std::string> out;
    for (const auto& m : body.at("mangas").as_array()) out.push_back(std::string(m.at("title").as_string()));
    return out;
  }

  // Alpha: favourite, never read. Bravo: in progress. Charlie: finished.
  // Delta: archived. Echo: no chapter. Foxtrot: never read, most unread.
  void standardLibrary() {
    // The dates deliberately disagree with the alphabet: from newest to oldest they give Echo,
    // Delta, Bravo, Charlie, Foxtrot, Alpha. A sort by date therefore cannot pass for a sort by
    // title.
    add("Alpha", 2, "2024-02-01T00:00:00.000Z");
    add("Bravo", 3, "2024-02-04T00:00:00.000Z");
    add("Charlie", 2, "2024-02-03T00:00:00.000Z");
    add("Delta", 1, "2024-02-05T00:00:00.000Z");
    add("Echo", 0, "2024-02-06T00:00:00.000Z");
    add("Foxtrot", 4, "2024-02-02T00:00:00.000Z");
    ASSERT_TRUE(favorites->Add(ctx, ids["Alpha"]));
    // Index 1 is the second of two chapters. The first stays unopened, so Charlie counts as
    // completed and still has one unread chapter.
    read("Charlie", 1, 5, true);  // last chapter finished
    read("Bravo", 0, 3, false);
    ASSERT_TRUE(mangas->SetArchived(ctx, ids["Delta"], true));
    // The two spellings differ by case alone, which lets the filter test tell an exact match from
    // a loose one.
    ASSERT_TRUE(categories->SetForManga(ctx, ids["Bravo"], {"Action", "Drame"}));
    ASSERT_TRUE(categories->SetForManga(ctx, ids["Foxtrot"], {"action"}));
  }

 private:
  int seq_ = 0;
};

}  // namespace

TEST_F(Library, FiltersAndSearch) {
  standardLibrary();
  struct Case {
    const char* query;
    std::vector<std::string> want;
  };
  // Echo is missing from all the expected lists because it has no chapter. An unknown filter value
  // behaves like no filter. The last query decodes to "FOXTRÔT" and must find Foxtrot in spite of
  // the case and the accent.
  const Case cases[] = {
      // Default sort "title", then grouped: favourites, in progress, the rest.
      {"", {"Alpha", "Bravo", "Charlie", "Foxtrot"}},
      {"filter=archived", {"Delta"}},
      {"filter=other", {"Alpha", "Bravo", "Charlie", "Foxtrot"}},
      {"category=Action", {"Bravo"}},  // exact, case-sensitive
      {"category=action", {"Foxtrot"}},
      {"category=Action&filter=archived", {}},
      {"category=Nope", {}},
      {"q=delta", {}},  // archived never shows without the filter
      {"q=delta&filter=archived", {"Delta"}},
      {"q=%20%20", {"Alpha", "Bravo", "Charlie", "Foxtrot"}},  // normalises to nothing
      {"q=FOXTR%C3%94T", {"Foxtrot"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto a = call(&MangaHandler::List, h, c.query);
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(titles(a.body), c.want);
    EXPECT_EQ(a.body.at("sort"), "title");
  }
}

TEST_F(Library, SortModesThenGroups) {
  standardLibrary();
  // Two more never-read series so that the third group shows the sort.
  add("Golf", 1, "2024-02-09T00:00:00.000Z");
  // Hotel has the oldest date but the most chapters, so the two favourites swap places between
  // "recent" (Alpha first) and "unread" (Hotel first, 5 against 2).
  add("Hotel", 5, "2024-01-01T00:00:00.000Z");
  ASSERT_TRUE(favorites->Add(ctx, ids["Hotel"]));
  read("Golf", 0, 0, true);  // Golf finished (one chapter): third group
  struct Case {
    const char* mode;
    std::vector<std::string> want;
  };
  // The mode orders series inside a group and never across groups. In the third group "recent"
  // compares 02-09, 02-03 and 02-02 for Golf, Charlie and Foxtrot; "unread" compares 4, 1 and 0
  // for Foxtrot, Charlie and Golf; "last_read" puts Golf (03-03) before Charlie (03-01), with the
  // never-read Foxtrot last.
  const Case cases[] = {
      {"title", {"Alpha", "Hotel", "Bravo", "Charlie", "Foxtrot", "Golf"}},
      {"recent", {"Alpha", "Hotel", "Bravo", "Golf", "Charlie", "Foxtrot"}},
      {"unread", {"Hotel", "Alpha", "Bravo", "Foxtrot", "Charlie", "Golf"}},
      {"last_read", {"Alpha", "Hotel", "Bravo", "Golf", "Charlie", "Foxtrot"}},
      {"bogus", {"Alpha", "Hotel", "Bravo", "Charlie", "Foxtrot", "Golf"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // The same handler serves all the modes, so a changed setting has to take effect on the next
    // request.
    ASSERT_TRUE(settings->SetString(ctx, repository::settings::kLibrarySort, c.mode));
    auto a = call(&MangaHandler::List, h, "");
    ASSERT_EQ(a.status, 200);
    EXPECT_EQ(titles(a.body), c.want);
    // An unknown mode sorts like "title" but is echoed back as it was stored.
    EXPECT_EQ(a.body.at("sort"), json::value(c.mode));
  }
  // A search keeps the best match first, whatever the sort.
  auto a = call(&MangaHandler::List, h, "q=golf");
  EXPECT_EQ(titles(a.body).front(), "Golf");
  // Without a settings repository the mode is "title".
  MangaHandler noSetting = handlerWith(nullptr);
  EXPECT_EQ(call(&MangaHandler::List, noSetting, "").body.at("sort"), "title");
}

TEST_F(Library, ListItemFields) {
  standardLibrary();
  ASSERT_TRUE(follows->Follow(ctx, ids["Foxtrot"], "mock", "r1"));
  ASSERT_TRUE(follows->RecordCheck(ctx, ids["Foxtrot"], 4, 0, "4"));
  // The two checks pass 0 and then 2 as their fourth argument; pending_chapters must come out as 2
  // below.
  ASSERT_TRUE(follows->RecordCheck(ctx, ids["Foxtrot"], 6, 2, "6"));
  {
    // The block ends the connection's scope before the handler runs its own queries.
    auto conn = f.db->Acquire();
    ASSERT_TRUE(conn.Exec(fmt::format("UPDATE mangas SET display_title = 'Zulu' WHERE id = {}", ids["Charlie"])));
  }

  auto a = call(&MangaHandler::List, h, "");
  ASSERT_EQ(a.status, 200);
  // Keyed by slug because a display title changes the title member: Charlie is listed as "Zulu"
  // and is still found under "charlie".
  std::map<std::string, json::object> by;
  for (const auto& m : a.body.at("mangas").as_array()) by[std::string(m.at("slug").as_string())] = m.as_object();

  const auto& alpha = by["alpha"];
  EXPECT_EQ(alpha.at("cover_url"), json::value("/api/v1/covers/" + std::to_string(ids["Alpha"])));
  EXPECT_EQ(alpha.at("favorite"), true);
  EXPECT_EQ(alpha.at("unread_count"), 2);
  // Members with nothing to say are left out, not sent as null, false or an empty array.
  EXPECT_FALSE(alpha.contains("progress"));
  EXPECT_FALSE(alpha.contains("archived"));
  EXPECT_FALSE(alpha.contains("categories"));
  // Boost.JSON iterates an object in insertion order, so this compares the order of the keys in
  // the text as well as their presence.
  std::vector<std::string> keys;
  for (const auto& kv : alpha) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "slug", "title", "author", "status", "cover_url", "favorite",
                                            "updated_at", "is_completed", "unread_count"}));

  const auto& bravo = by["bravo"];
  EXPECT_EQ(bravo.at("progress").at("chapter_id"), chapterIDs["Bravo"][0]);
  EXPECT_EQ(bravo.at("progress").at("page_index"), 3);
  EXPECT_EQ(bravo.at("progress").at("chapter_key"), "1");
  EXPECT_EQ(bravo.at("is_completed"), false);
  EXPECT_EQ(bravo.at("categories"), (json::array{"Action", "Drame"}));

  const auto& charlie = by["charlie"];
  // The display title takes the place of the title, and the stored one moves to folder_title.
  EXPECT_EQ(charlie.at("title"), "Zulu");
  EXPECT_EQ(charlie.at("folder_title"), "Charlie");
  EXPECT_EQ(charlie.at("is_completed"), true);
  EXPECT_EQ(charlie.at("progress").at("completed"), true);
  EXPECT_EQ(charlie.at("unread_count"), 1);  // chapter 1 never opened

  EXPECT_EQ(by["foxtrot"].at("pending_chapters"), 2);
}

TEST_F(Library, SourcesInListAndDetail) {
  add("Local One", 1, "2024-02-01T00:00:00.000Z");
  add("Gone Source", 1, "2024-02-01T00:00:00.000Z");
  add("Mocked", 1, "2024-02-01T00:00:00.000Z");
  add("Who: Knows?", 1, "2024-02-01T00:00:00.000Z");  // folder name after sanitising below
  // Registering the provider is what gives "mock" a readable name and a language below; the two
  // suwayomi ids stay unknown to the registry.
  registry->Register(source::NewMockProvider("http://127.0.0.1:1"));
  ASSERT_TRUE(mangas->SetSource(ctx, ids["Local One"], "local", "", "", ""));
  ASSERT_TRUE(mangas->SetSource(ctx, ids["Gone Source"], "suwayomi-42", "", "", ""));
  ASSERT_TRUE(mangas->SetSource(ctx, ids["Mocked"], "mock", "m-1", "", ""));
  // A completed download whose title sanitises to an existing folder name.
  const std::string folder = storage::SanitizeFilename("Who: Knows?");
  {
    auto conn = f.db->Acquire();
    // Only the row's title changes. The maps of the fixture keep "Who: Knows?" as their key, so
    // the id is still looked up under the old name.
    ASSERT_TRUE(conn.Exec(fmt::format("UPDATE mangas SET title = '{}' WHERE id = {}", folder, ids["Who: Knows?"])));
  }
  // This series has no stored source. Its source must be found through the job, whose title equals
  // the folder name once sanitised.
  repository::DownloadJob job;
  job.provider_id = "suwayomi-7";
  job.remote_manga_id = "r-77";
  job.manga_title = "Who: Knows?";
  job.source_name = "Scans FR";
  job.status = "completed";
  ASSERT_TRUE(jobs->Create(ctx, job));

  auto a = call(&MangaHandler::List, h, "");
  std::map<int64_t, json::object> by;
  for (const auto& m : a.body.at("mangas").as_array()) by[m.at("id").as_int64()] = m.as_object();
  // Whole objects are compared, so an unexpected extra member, such as a language on the local
  // source, fails the test too.
  EXPECT_EQ(by[ids["Local One"]].at("source"), (json::object{{"provider_id", "local"}, {"name", "Dossier local"}}));
  EXPECT_EQ(by[ids["Gone Source"]].at("source"),
            (json::object{{"provider_id", "suwayomi-42"}, {"name", "suwayomi-42"}}));
  EXPECT_EQ(by[ids["Mocked"]].at("source"),
            (json::object{{"provider_id", "mock"}, {"name", "Mock Source"}, {"language", "fr"}}));
  EXPECT_EQ(by[ids["Who: Knows?"]].at("source"), (json::object{{"provider_id", "suwayomi-7"}, {"name", "Scans FR"}}));

  // Detail: a local source has no remote id, so neither source nor source_ref.
  auto d = call(&MangaHandler::Get, h, "", std::to_string(ids["Local One"]));
  ASSERT_EQ(d.status, 200);
  EXPECT_FALSE(d.body.as_object().contains("source"));
  EXPECT_FALSE(d.body.as_object().contains("source_ref"));
  d = call(&MangaHandler::Get, h, "", std::to_string(ids["Mocked"]));
  EXPECT_EQ(d.body.at("source_ref"), (json::object{{"provider_id", "mock"}, {"remote_manga_id", "m-1"}}));
  EXPECT_EQ(d.body.at("source"), (json::object{{"provider_id", "mock"}, {"name", "Mock Source"}, {"language", "fr"}}));
  d = call(&MangaHandler::Get, h, "", std::to_string(ids["Who: Knows?"]));
  EXPECT_EQ(d.body.at("source_ref"), (json::object{{"provider_id", "suwayomi-7"}, {"remote_manga_id", "r-77"}}));
  // A stored source with a remote id but no name, unknown to the registry.
  ASSERT_TRUE(mangas->SetSource(ctx, ids["Gone Source"], "suwayomi-42", "r-9", "", ""));
  // The same unregistered provider is named by its id in the list above, where it had no remote
  // id, but gets a fixed label here.
  d = call(&MangaHandler::Get, h, "", std::to_string(ids["Gone Source"]));
  EXPECT_EQ(d.body.at("source").at("name"), "Source inconnue");
}

TEST_F(Library, Detail) {
  standardLibrary();
  ASSERT_TRUE(follows->Follow(ctx, ids["Bravo"], "mock", "r1"));
  ASSERT_TRUE(follows->RecordCheck(ctx, ids["Bravo"], 3, 0, "3"));
  ASSERT_TRUE(follows->RecordCheck(ctx, ids["Bravo"], 4, 1, "4"));
  // Index 1 is chapter 2. With chapter 1 left on page 3 by standardLibrary, the three chapters
  // cover started, finished and untouched.
  read("Bravo", 1, 0, true);
  auto a = call(&MangaHandler::Get, h, "", std::to_string(ids["Bravo"]));
  ASSERT_EQ(a.status, 200);
  const auto& o = a.body.as_object();
  EXPECT_EQ(o.at("chapter_count"), 3);
  EXPECT_EQ(o.at("volume_count"), 2);
  EXPECT_EQ(o.at("latest_chapter_at"), "2024-01-03T00:00:00.000Z");
  EXPECT_EQ(o.at("followed"), true);
  EXPECT_EQ(o.at("pending_chapters"), 1);
  // The list carries unread_count; the detail leaves it out.
  EXPECT_FALSE(o.contains("unread_count"));
  EXPECT_EQ(o.at("categories"), (json::array{"Action", "Drame"}));
  std::vector<std::string> keys;
  for (const auto& kv : o) keys.emplace_back(kv.key());
  // The follow state closes the object, in this order: followed, then pending_chapters.
  EXPECT_EQ(keys.back(), "pending_chapters");
  EXPECT_EQ(std::string(keys[keys.size() - 2]), "followed");

  const auto& ch = o.at("chapters").as_array();
  ASSERT_EQ(ch.size(), 3u);
  // Chapter 1 started on page 3, chapter 2 finished, chapter 3 never opened.
  EXPECT_EQ(ch[0].at("read"), false);
  EXPECT_EQ(ch[0].at("page_index"), 3);
  EXPECT_EQ(ch[0].at("started"), true);
  EXPECT_EQ(ch[1].at("read"), true);
  // A finished chapter is not also marked as started, although it has a progress row.
  EXPECT_FALSE(ch[1].as_object().contains("started"));
  EXPECT_EQ(ch[2].at("read"), false);
  EXPECT_FALSE(ch[2].as_object().contains("page_index"));
  EXPECT_FALSE(ch[2].as_object().contains("started"));
  // The number is written as 3 without a fraction and parses as an integer, so it is converted
  // before the comparison with a double.
  EXPECT_EQ(ch[2].at("chapter_number").to_number<double>(), 3.0);

  // A series without chapters is absent from the list but has a detail.
  a = call(&MangaHandler::Get, h, "", std::to_string(ids["Echo"]));
  ASSERT_EQ(a.status, 200);
  EXPECT_EQ(a.body.at("chapters"), json::array{});
  EXPECT_EQ(a.body.at("chapter_count"), 0);
  EXPECT_EQ(a.body.at("followed"), false);

  // Archived flag in the detail.
  a = call(&MangaHandler::Get, h, "", std::to_string(ids["Delta"]));
  EXPECT_EQ(a.body.at("archived"), true);

  struct Bad {
    std::string id;
    int status;
    std::string code;
  };
  for (const auto& b :
       {Bad{"999999", 404, "manga_not_found"}, Bad{"12abc", 400, "invalid_id"}, Bad{"", 400, "invalid_id"}}) {
    SCOPED_TRACE(b.id);
    // The request is built by hand because call would drop an empty id, and the last case needs
    // the parameter present but empty.
    http::Request r;
    r.params = {{"id", b.id}};
    auto resp = h.Get(r);
    EXPECT_EQ(resp.status, b.status);
    EXPECT_EQ(json::parse(resp.body).at("error").at("code"), json::value(b.code));
  }
}

TEST_F(Library, DetailBytes) {
  // The exact text clients parse: key order, omitted empties, numbers and escapes.
  const int64_t id = add("Kilo", 2, "2024-02-01T00:00:00.000Z", "Auteur");
  {
    auto conn = f.db->Acquire();
    ASSERT_TRUE(conn.Exec(
        fmt::format("UPDATE mangas SET description = 'Une histoire <courte> & douce', artist = 'Dessin', "
                    "genres = '[\"Drame\",\"Action\"]', created_at = '2024-01-05T00:00:00.000Z' WHERE id = {}",
                    id)));
  }
  ASSERT_TRUE(favorites->Add(ctx, id));
  read("Kilo", 0, 2, false);
  // The ids are assigned by the database, so they are filled into the expected text instead of
  // being written there.
  const auto c1 = chapterIDs["Kilo"][0], c2 = chapterIDs["Kilo"][1];

  http::Request r;
  r.params = {{"id", std::to_string(id)}};
  auto resp = h.Get(r);
  ASSERT_EQ(resp.status, 200) << resp.body;
  EXPECT_EQ(resp.body,
            fmt::format(R"({{"id":{0},"slug":"kilo","title":"Kilo","author":"Auteur","status":"unknown",)"
                        R"("cover_url":"/api/v1/covers/{0}","favorite":true,"updated_at":"2024-02-01T00:00:00.000Z",)"
                        R"("progress":{{"chapter_id":{1},"page_index":2,"completed":false,"chapter_key":"1"}},)"
                        R"("is_completed":false,"description":"Une histoire \u003ccourte\u003e \u0026 douce",)"
                        R"("artist":"Dessin","genres":["Drame","Action"],"chapter_count":2,"volume_count":1,)"
                        R"("latest_chapter_at":"2024-01-02T00:00:00.000Z","added_at":"2024-01-05T00:00:00.000Z",)"
                        R"("chapters":[{{"id":{1},"chapter_key":"1","chapter_number":1,"page_count":0,"read":false,)"
                        R"("page_index":2,"started":true}},{{"id":{2},"chapter_key":"2","chapter_number":2,)"
                        R"("page_count":0,"read":false}}],"followed":false}})"
                        "\n",
                        id, c1, c2));
}
