// Changing series through the real korvel binary and a paired session: hand
// edits and their locks, metadata from a stand-in Suwayomi, covers,
// favourites, archive, categories, the library sort and deletion. What has no
// endpoint (stored paths, tampered rows) is read or written through a second
// database connection.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include <boost/json.hpp>
#include <vips/vips8>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "thumb/cache.hpp"

using namespace korvel;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using korvel::testing::HttpResponse;

namespace {

// Builds the exact error body the tests compare against, trailing newline included. The doubled
// braces are how fmt writes a literal brace, so envelope("invalid_id", "Identifiant invalide")
// gives {"error":{"code":"invalid_id","message":"Identifiant invalide"}}. Both arguments are
// pasted in without JSON escaping, so they must hold no quotes or backslashes.
std::string envelope(std::string_view code, std::string_view message) {
  return fmt::format("{{\"error\":{{\"code\":\"{}\",\"message\":\"{}\"}}}}\n", code, message);
}

// One server, one library folder and one database serve the whole suite, and what a test writes is
// still there for the next one. A new test should therefore pick a series whose state no other
// test relies on, or put that state back afterwards.
class SeriesEdit : public ::testing::Test {
 protected:
  // Plain pointers, so that SetUpTestSuite and TearDownTestSuite decide when each object is made
  // and destroyed. They stay null if setup stops early, which teardown has to cope with.
  static inline korvel::testing::TempDir* root = nullptr;
  static inline korvel::testing::FakeSuwayomi* fake = nullptr;
  static inline korvel::testing::ServerProcess* srv = nullptr;
  static inline korvel::testing::HttpClient* client = nullptr;
  static inline std::shared_ptr<database::Db> db;
  // Filled once, before a test gives a series a display title, so the keys stay the folder names.
  // Lookups use operator[], which answers an unknown title with id 0 instead of failing, so a
  // misspelt name shows up only as a request for series 0.
  static inline std::map<std::string, int64_t> ids;  // folder → id

  static fs::path lib() { return root->Path() / "library"; }

  // The order matters: pages and fake sources come first because the server is pointed at both
  // when it starts, then the client is paired, and the database is opened last, once the server
  // has created and filled it.
  static void SetUpTestSuite() {
    // The test process draws the pages itself with libvips, so imaging is set up before the first
    // VImage is built.
    thumb::InitImaging();
    root = new korvel::testing::TempDir();
    // Title of each folder and its number of chapters. The cover test needs the two chapters of
    // "Lune": it expects the chosen cover in "Chapitre 2".
    const std::map<std::string, int> series = {
        {"Lune", 2}, {"Titre Seul", 1}, {"Autre", 1}, {"Corbeille", 1}, {"Absent", 1}, {"Verrou", 1}};
    for (const auto& [title, chapters] : series)
      for (int c = 1; c <= chapters; ++c) {
        // Gives library/Lune/Chapitre 1 and so on. The top folder is the name the server reports
        // as the title, and therefore the key used in ids.
        const fs::path dir = lib() / title / fmt::format("Chapitre {}", c);
        fs::create_directories(dir);
        // Two pages for each chapter. The black image supplies only the size, and the three values
        // give a plain page with three colour bands.
        for (const char* page : {"001.jpg", "002.jpg"})
          vips::VImage::black(60, 90).new_from_image({200, 40, 40}).cast(VIPS_FORMAT_UCHAR).jpegsave(
              (dir / page).c_str());
      }

    fake = new korvel::testing::FakeSuwayomi();
    // The tests address this source as "suwayomi-1", and its name and language come back in the
    // "source" field of a series that imported from it.
    fake->AddSource({"1", "Alpha", "fr", "SAFE"});
    // Shares the one word of the folder "Lune" and little else.
    fake->AddManga("1", {.id = 100,
                         .title = "La Lune des Sept Mers Lointaines",
                         .author = "Aki Sora",
                         .artist = "Ren",
                         .description = "Un voyage.",
                         .status = "COMPLETED",
                         .genre = {"Aventure"}});
    // Known by its title and status only.
    fake->AddManga("1", {.id = 200, .title = "Titre Seul"});
    // Longer than the folder name "Verrou", so a refresh has to accept a partial match here too.
    // The author is what the lock test expects not to see in the series.
    fake->AddManga("1", {.id = 300,
                         .title = "Verrou Doré",
                         .author = "Source",
                         .description = "Texte de la source.",
                         .genre = {"Drame"}});

    korvel::testing::ServerProcess::Options o;
    // The server learns the library folder and the address of the fake from its environment, so
    // both must exist before Start().
    o.env["KORVEL_LIBRARY_DIR"] = lib().string();
    o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
    o.env["KORVEL_SUWAYOMI_URL"] = fake->BaseURL();
    srv = new korvel::testing::ServerProcess(o);
    ASSERT_TRUE(srv->Start()) << srv->Failure();
    // The metadata test names the provider "suwayomi-1", so no test may run before the server has
    // logged that the sources are registered.
    ASSERT_TRUE(srv->WaitForStdout("suwayomi_sources_registered", 20s)) << srv->Stdout();
    client = new korvel::testing::HttpClient(korvel::testing::PairFirstClient(srv->BaseURL()));
    // The series may appear a few at a time, so the list is asked for again until all six titles
    // are known. Up to 300 tries with pauses of 100 ms give about 30 seconds, plus the time of the
    // requests. An answer other than 200 just counts as a try.
    for (int i = 0; i < 300 && ids.size() < series.size(); ++i) {
      auto r = client->Get("/api/v1/mangas");
      if (r.status == 200) {
        const json::value list = json::parse(r.body);
        // Seeing the same title again on a later try overwrites its entry, so the size of the map
        // counts distinct titles.
        for (const auto& m : list.at("mangas").as_array())
          ids[std::string(m.at("title").as_string())] = m.at("id").as_int64();
      }
      if (ids.size() < series.size()) std::this_thread::sleep_for(100ms);
    }
    ASSERT_EQ(ids.size(), series.size());
    // A second connection to the file the running server is using, for columns that no answer
    // carries, such as cover_path.
    auto opened = database::Open((fs::path(srv->DataDir()) / "korvel.db").string());
    ASSERT_TRUE(opened) << opened.error().message;
    db = *opened;
  }

  // Undoes the setup from the outside in: the second connection closes before the server stops,
  // the client goes before the server it talks to, and the temporary folder goes last because the
  // library lies in it.
  static void TearDownTestSuite() {
    if (db) db->Close();
    db.reset();
    delete client;
    if (srv) {
      // Also a check in its own right: the server must end with exit status 0, and its error
      // output is shown if it does not.
      EXPECT_EQ(srv->Stop(), 0) << srv->Stderr();
    }
    delete srv;
    delete fake;
    delete root;
  }

  // First column of the first row, as text even for a number. "<no row>" stands for an empty
  // result and also for a step that failed, so callers can test for a row's absence by comparing
  // strings.
  static std::string queryText(const std::string& q) {
    auto c = db->Read();
    auto st = c.Prepare(q);
    EXPECT_TRUE(st);
    auto row = st->Step();
    if (!row || !*row) return "<no row>";
    return st->Text(0);
  }
  // The ASSERT leaves only this helper, not the test that called it: a failed statement marks the
  // test as failed, but the test goes on.
  static void sql(const std::string& statement) {
    auto c = db->Acquire();
    auto r = c.Exec(statement);
    ASSERT_TRUE(r) << statement << ": " << r.error().message;
  }

  // Used for the requests that change something. The Origin is the server's own address, as a page
  // served by it would send.
  HttpResponse send(std::string_view method, const std::string& path, const std::string& body = "") {
    return client->Do(method, path, {{"Content-Type", "application/json"}, {"Origin", srv->BaseURL()}}, body);
  }
  // A wrong status is reported without stopping the test. An error envelope is a JSON object too,
  // so looking up a series field in it then reads "<absent>".
  json::object detail(const std::string& title) {
    auto r = client->Get("/api/v1/mangas/" + std::to_string(ids[title]));
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).as_object();
  }
  std::string metadata(const std::string& title) { return "/api/v1/mangas/" + std::to_string(ids[title]) + "/metadata"; }
  // Gives the value as JSON, so a string keeps its quotes: an author Moi reads "\"Moi\"" and an
  // empty one "\"\"". "<absent>" is not valid JSON, so a missing key cannot be confused with a
  // null or with a string.
  static std::string text(const json::object& o, std::string_view key) {
    auto it = o.find(key);
    return it == o.end() ? "<absent>" : json::serialize(it->value());
  }
  // The list item of a series (the list, not the detail).
  json::object listed(int64_t id, const std::string& query = "") {
    // Looks for the id and not the title, which an edit may have changed. An empty object means
    // the series is not in this list, which is how the archive test sees it leave.
    auto r = client->Get("/api/v1/mangas" + query);
    EXPECT_EQ(r.status, 200) << r.body;
    const json::value list = json::parse(r.body);
    for (const auto& m : list.at("mangas").as_array())
      if (m.at("id").as_int64() == id) return m.as_object();
    return {};
  }
};

TEST_F(SeriesEdit, HandEditsAreCheckedWholeAndLockWhatTheyWrite) {
  const std::string path = metadata("Autre");
  const std::string id = std::to_string(ids["Autre"]);
  struct Case {
    std::string name, body;
    long status;
    std::string answer;
    // After the request: author, status, locks.
    std::string author, statusField, locked;
  };
  const std::string ok = "{\"ok\":true}\n";
  const std::string saveFailed = envelope("internal_error", "Impossible d'enregistrer les informations");
  // The cases run in order on one series, and each starts from what the previous one left. The
  // first five leave no trace, even the unknown status that is answered with ok. The sixth locks
  // author and status but not artist, since null counts as not given. The last frees both locks,
  // then writes an empty author, which locks that field again. The status stays "hiatus", because
  // unlocking it does not reset its value.
  const Case cases[] = {
      {"not an object", "[1]", 400, envelope("invalid_body", "Requête invalide"), "\"\"", "\"unknown\"", "<absent>"},
      {"a field of the wrong kind", R"({"author":3})", 400, envelope("invalid_body", "Requête invalide"), "\"\"",
       "\"unknown\"", "<absent>"},
      {"an unknown status changes nothing", R"({"status":"finished"})", 200, ok, "\"\"", "\"unknown\"", "<absent>"},
      // Refused as a whole: the author given beside the wrong source is not kept.
      {"a real source named by hand", R"({"author":"Moi","source":"mangadex"})", 400,
       envelope("invalid_source", "Pour désigner une vraie source, utilise la recherche assistée"), "\"\"",
       "\"unknown\"", "<absent>"},
      // The schema refuses the empty status: the author of the same request goes too.
      {"an empty status", R"({"author":"Moi","status":""})", 500, saveFailed, "\"\"", "\"unknown\"", "<absent>"},
      {"author and status", R"({"author":"Moi","status":"hiatus","artist":null})", 200, ok, "\"Moi\"", "\"hiatus\"",
       R"(["author","status"])"},
      {"unlock first, then write", R"({"unlock":["status","author"],"author":""})", 200, ok, "\"\"", "\"hiatus\"",
       R"(["author"])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = send("PUT", path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
    // Read back after refused requests as well, to show that no half of them was stored.
    auto d = detail("Autre");
    EXPECT_EQ(text(d, "author"), c.author);
    EXPECT_EQ(text(d, "status"), c.statusField);
    EXPECT_EQ(text(d, "metadata_locked"), c.locked);
  }

  // A display title replaces the folder's in the list, which then names the folder.
  ASSERT_EQ(send("PUT", path, R"({"title":"Un Autre Nom","genres":[" Drame ","Polar"],"description":"Écrit."})").status,
            200);
  auto item = listed(ids["Autre"]);
  EXPECT_EQ(text(item, "title"), "\"Un Autre Nom\"");
  EXPECT_EQ(text(item, "folder_title"), "\"Autre\"");
  // The author lock is left over from the last case above. The list follows an order of its own,
  // not that of the request, which named genres before description.
  EXPECT_EQ(text(item, "metadata_locked"), R"(["title","author","genres","description"])");
  // A rescan keeps what was typed.
  ASSERT_EQ(send("POST", "/api/v1/library/rescan").status, 200);
  EXPECT_EQ(text(listed(ids["Autre"]), "title"), "\"Un Autre Nom\"");
  // An empty genre list clears and locks; unlocking the title brings the folder's back.
  ASSERT_EQ(send("PUT", path, R"({"genres":[],"unlock":["title"]})").status, 200);
  item = listed(ids["Autre"]);
  EXPECT_EQ(text(item, "title"), "\"Autre\"");
  // The folder is named only while a display title hides it.
  EXPECT_EQ(text(item, "folder_title"), "<absent>");
  // An empty list is left out of the detail, not sent as [].
  EXPECT_EQ(text(detail("Autre"), "genres"), "<absent>");

  // The source: "local" marks a folder of one's own, the empty text forgets it.
  ASSERT_EQ(send("PUT", path, R"({"source":"local"})").status, 200);
  EXPECT_EQ(text(listed(ids["Autre"]), "source"), R"({"provider_id":"local","name":"Dossier local"})");
  ASSERT_EQ(send("PUT", path, R"({"source":""})").status, 200);
  // In SQL, joining anything with NULL gives NULL, so a lone "|" shows that both columns hold the
  // empty text and neither is NULL.
  EXPECT_EQ(queryText("SELECT source_provider_id || '|' || source_remote_id FROM mangas WHERE id = " + id), "|");

  // An unknown series: the first part given is the one that fails.
  EXPECT_EQ(send("PUT", "/api/v1/mangas/987654/metadata", R"({"unlock":["title"],"author":"x"})").body,
            envelope("internal_error", "Impossible de rendre ce champ à la gestion automatique"));
  // This route answers an unknown series with internal_error, where archiving and deletion answer
  // manga_not_found.
  EXPECT_EQ(send("PUT", "/api/v1/mangas/987654/metadata", R"({"author":"x"})").body, saveFailed);
  EXPECT_EQ(send("PUT", "/api/v1/mangas/x/metadata", "{}").body, envelope("invalid_id", "Identifiant invalide"));
}

// Covers two routes: a refresh searches the sources by title, while an import is told the provider
// and the remote id. On "Titre Seul" the imports that bring nothing come before the one that
// succeeds, because they are followed by a check that no source was recorded.
TEST_F(SeriesEdit, MetadataFromTheSources) {
  const std::string base = "/api/v1/mangas/" + std::to_string(ids["Lune"]);
  // Found by its folder title, however loosely it matches.
  auto r = send("POST", base + "/refresh-metadata");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "{\"updated\":true}\n");
  auto d = detail("Lune");
  EXPECT_EQ(text(d, "author"), "\"Aki Sora\"");
  EXPECT_EQ(text(d, "artist"), "\"Ren\"");
  // The source says "COMPLETED"; the series stores the lower-case form.
  EXPECT_EQ(text(d, "status"), "\"completed\"");
  EXPECT_EQ(text(d, "genres"), R"(["Aventure"])");
  EXPECT_EQ(text(d, "source_ref"), "<absent>");  // a refresh records no source

  // A field typed by hand (even empty) stays as typed.
  const std::string verrou = "/api/v1/mangas/" + std::to_string(ids["Verrou"]);
  ASSERT_EQ(send("PUT", verrou + "/metadata", R"({"author":""})").status, 200);
  EXPECT_EQ(send("POST", verrou + "/refresh-metadata").body, "{\"updated\":true}\n");
  d = detail("Verrou");
  // The source offers "Source" as author. The empty author of "Lune" was filled by the same kind
  // of refresh, so here it is the lock that keeps the field empty, while the unlocked description
  // is taken.
  EXPECT_EQ(text(d, "author"), "\"\"");
  EXPECT_EQ(text(d, "description"), "\"Texte de la source.\"");

  struct Case {
    std::string name, path, body;
    long status;
    std::string answer;
  };
  const std::string tSeul = "/api/v1/mangas/" + std::to_string(ids["Titre Seul"]);
  // A match that brings nothing is not an error: it answers 200 with updated false and a reason.
  // Each refused request has a single thing wrong with it, so the table does not fix which check
  // comes first. An unknown series is "not_found" for a refresh but "manga_not_found" for an
  // import.
  const Case cases[] = {
      {"refresh: a match without metadata", tSeul + "/refresh-metadata", "", 200,
       "{\"updated\":false,\"reason\":\"no_metadata\"}\n"},
      {"refresh: unknown series", "/api/v1/mangas/987654/refresh-metadata", "", 404,
       envelope("not_found", "Manga introuvable")},
      {"refresh: bad id", "/api/v1/mangas/x/refresh-metadata", "", 400,
       envelope("invalid_id", "Identifiant de manga invalide")},
      {"import: a series without metadata", tSeul + "/metadata/from-source",
       R"({"provider_id":"suwayomi-1","remote_manga_id":"200"})", 200,
       "{\"updated\":false,\"reason\":\"no_metadata\"}\n"},
      {"import: missing remote id", tSeul + "/metadata/from-source", R"({"provider_id":"suwayomi-1"})", 400,
       envelope("invalid_body", "Il manque la source ou l'identifiant du manga distant")},
      {"import: unknown provider", tSeul + "/metadata/from-source", R"({"provider_id":"nope","remote_manga_id":"1"})",
       404, envelope("provider_not_found", "Source inconnue")},
      {"import: unknown series", "/api/v1/mangas/987654/metadata/from-source",
       R"({"provider_id":"suwayomi-1","remote_manga_id":"100"})", 404, envelope("manga_not_found", "Manga introuvable")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = send("POST", c.path, c.body);
    EXPECT_EQ(got.status, c.status);
    EXPECT_EQ(got.body, c.answer);
  }
  EXPECT_EQ(text(detail("Titre Seul"), "source_ref"), "<absent>");  // no metadata, no source recorded

  // An import records where the metadata came from.
  r = send("POST", tSeul + "/metadata/from-source",
           R"({"provider_id":"suwayomi-1","remote_manga_id":"100","also_cover":true})");
  EXPECT_EQ(r.body, "{\"updated\":true,\"source_recorded\":true}\n");
  d = detail("Titre Seul");
  EXPECT_EQ(text(d, "author"), "\"Aki Sora\"");
  // Remote manga 100 is the one titled "La Lune des Sept Mers Lointaines": an import takes the id
  // it is given and does not compare titles.
  EXPECT_EQ(text(d, "source_ref"), R"({"provider_id":"suwayomi-1","remote_manga_id":"100"})");
  EXPECT_EQ(text(d, "source"), R"({"provider_id":"suwayomi-1","name":"Alpha","language":"fr"})");

  // Every source failing: no match, nothing changed.
  fake->SetBehaviour("SearchManga", {.errors = {"down"}});
  fake->SetBehaviour("MangaByID", {.errors = {"down"}});
  // A refresh reports failing sources like a search that found nothing, whereas the import below
  // passes the failure on as a 502.
  EXPECT_EQ(send("POST", base + "/refresh-metadata").body, "{\"updated\":false,\"reason\":\"no_match\"}\n");
  // Manga 300 exists in the fake, so the error can only come from the failure set up above.
  r = send("POST", tSeul + "/metadata/from-source", R"({"provider_id":"suwayomi-1","remote_manga_id":"300"})");
  EXPECT_EQ(r.status, 502);
  EXPECT_EQ(r.body, envelope("source_error", "La source n'a pas pu fournir ce manga"));
  // The fake is shared by the suite, so the failures must not outlast this test.
  fake->ClearBehaviours();
  EXPECT_EQ(fake->Refused(), 0u);
}

TEST_F(SeriesEdit, CoverFavouriteArchiveCategoriesAndSort) {
  const int64_t lune = ids["Lune"], autre = ids["Autre"];
  // Pages of the last chapter in the detail's list. The return type is deduced as a value, so the
  // array is copied out before the parsed answer it belongs to is destroyed.
  auto pages = [&](int64_t manga) {
    auto d = client->Get("/api/v1/mangas/" + std::to_string(manga));
    auto ch = json::parse(d.body).at("chapters").as_array().back().at("id").as_int64();
    auto p = client->Get("/api/v1/chapters/" + std::to_string(ch) + "/pages");
    return json::parse(p.body).at("pages").as_array();
  };
  // The last page of the last chapter, which is the 002.jpg of "Chapitre 2" expected in cover_path
  // below.
  const int64_t ownPage = pages(lune).back().at("id").as_int64();
  // A page that does exist, so its refusal can only be about the series it belongs to.
  const int64_t otherPage = pages(autre).front().at("id").as_int64();
  const std::string cover = "/api/v1/mangas/" + std::to_string(lune) + "/cover";
  struct Case {
    std::string body;
    long status;
    std::string answer;
  };
  // A page_id given as text counts as missing. In the formatted bodies the outer braces are
  // doubled for fmt: with page 7 the result is {"page_id":7}. The accepted page comes last, so the
  // cover checked afterwards is the one it set.
  const Case cases[] = {
      {"{}", 400, envelope("invalid_body", "page_id manquant")},
      {R"({"page_id":"3"})", 400, envelope("invalid_body", "page_id manquant")},
      {R"({"page_id":987654})", 404, envelope("page_not_found", "Page introuvable")},
      {fmt::format(R"({{"page_id":{}}})", otherPage), 400,
       envelope("page_mismatch", "Cette page n'appartient pas à ce manga")},
      {fmt::format(R"({{"page_id":{}}})", ownPage), 200, "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = send("PUT", cover, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.answer);
  }
  const std::string where = " FROM mangas WHERE id = " + std::to_string(lune);
  // The path is stored relative to the library folder.
  EXPECT_EQ(queryText("SELECT cover_path" + where), "Lune/Chapitre 2/002.jpg");
  ASSERT_EQ(send("POST", "/api/v1/library/rescan").status, 200);
  EXPECT_EQ(queryText("SELECT cover_path" + where), "Lune/Chapitre 2/002.jpg");  // locked against scans

  // Favourite, twice harmlessly, and back.
  const std::string m = "/api/v1/mangas/" + std::to_string(lune);
  EXPECT_EQ(send("POST", m + "/favorite").status, 204);
  EXPECT_EQ(send("POST", m + "/favorite").status, 204);
  EXPECT_EQ(text(listed(lune), "favorite"), "true");
  EXPECT_EQ(send("DELETE", m + "/favorite").status, 204);
  EXPECT_EQ(text(listed(lune), "favorite"), "false");

  // Archived series leave the library for the archive.
  EXPECT_EQ(send("POST", m + "/archive").status, 204);
  EXPECT_TRUE(listed(lune).empty());
  EXPECT_EQ(text(listed(lune, "?filter=archived"), "archived"), "true");
  EXPECT_EQ(send("DELETE", m + "/archive").status, 204);
  // The series is back in the plain list once it is taken out of the archive.
  EXPECT_EQ(text(listed(lune), "id"), std::to_string(lune));
  EXPECT_EQ(send("POST", "/api/v1/mangas/987654/archive").body, envelope("manga_not_found", "Manga introuvable"));

  // Categories: trimmed, repeats dropped, read back in order; none left is null.
  auto r = send("PUT", m + "/categories", R"({"categories":[" Polar ","polar","","Aventure"]})");
  // " Polar " is trimmed, "polar" is dropped as a repeat whatever its case, the empty name is
  // dropped, and the two left come back sorted. The newline is a separate literal because a raw
  // string would keep the backslash as it is.
  EXPECT_EQ(r.body, R"({"categories":["Aventure","Polar"]})" "\n");
  r = send("PUT", "/api/v1/mangas/" + std::to_string(autre) + "/categories", R"({"categories":["Polar"]})");
  EXPECT_EQ(r.body, R"({"categories":["Polar"]})" "\n");
  EXPECT_EQ(client->Get("/api/v1/categories").body,
            R"({"categories":[{"name":"Aventure","count":1},{"name":"Polar","count":2}]})" "\n");
  // The filter picks the series, not the categories shown: asking for "Polar" still lists
  // "Aventure" beside it.
  EXPECT_EQ(text(listed(lune, "?category=Polar"), "categories"), R"(["Aventure","Polar"])");
  EXPECT_EQ(send("PUT", m + "/categories", R"({"categories":"Polar"})").body,
            envelope("invalid_body", "Requête invalide"));
  EXPECT_EQ(send("PUT", m + "/categories", R"({"categories":[]})").body, "{\"categories\":null}\n");
  // Leaving the key out clears the categories just like an empty list, while a value of the wrong
  // kind, as above, is refused.
  EXPECT_EQ(send("PUT", "/api/v1/mangas/" + std::to_string(autre) + "/categories", "{}").body,
            "{\"categories\":null}\n");
  // A category lasts only as long as a series carries it: both names are gone once the two series
  // have dropped them.
  EXPECT_EQ(client->Get("/api/v1/categories").body, "{\"categories\":[]}\n");

  // The library sort.
  struct Sort {
    std::string body;
    long status;
    std::string answer;
  };
  // Text outside the accepted values, the empty one included, and a value that is not text are
  // both refused with 400, but with different messages. "unread" comes last because the list is
  // then expected to report it.
  const Sort sorts[] = {
      {R"({"sort":"title"})", 200, "{\"sort\":\"title\"}\n"},
      {R"({"sort":"bogus"})", 400, envelope("invalid_body", "Valeur non autorisée")},
      {R"({"sort":""})", 400, envelope("invalid_body", "Valeur non autorisée")},
      {R"({"sort":1})", 400, envelope("invalid_body", "Requête invalide")},
      {R"({"sort":"unread"})", 200, "{\"sort\":\"unread\"}\n"},
  };
  for (const auto& s : sorts) {
    SCOPED_TRACE(s.body);
    r = send("PUT", "/api/v1/library/sort", s.body);
    EXPECT_EQ(r.status, s.status);
    EXPECT_EQ(r.body, s.answer);
  }
  EXPECT_EQ(json::parse(client->Get("/api/v1/mangas").body).at("sort").as_string(), "unread");
  // The sort is kept by the server, so the test leaves it on "title" for whatever runs next.
  ASSERT_EQ(send("PUT", "/api/v1/library/sort", R"({"sort":"title"})").status, 200);
}

TEST_F(SeriesEdit, DeletionRemovesTheFolderInsideTheLibraryOnly) {
  // Rows written by hand whose folder title names something other than one
  // folder of the library, and one whose folder is a link leading out of it.
  const fs::path outside = root->Path() / "ailleurs";
  // Lies beside the library in the same temporary folder, so that "../ailleurs" really leads to it
  // and garde.txt would be lost if a deletion followed that path.
  fs::create_directories(outside / "Chapitre 1");
  std::ofstream(outside / "Chapitre 1" / "garde.txt") << "à garder";
  fs::create_directory_symlink(outside, lib() / "Lien");
  // This link leads to the folder that contains the library itself. A deletion that followed it
  // would take every series along.
  fs::create_directory_symlink(root->Path(), lib() / "Racine");
  struct Bad {
    std::string slug, title;
  };
  // Joined to the library path, "." and the empty title give the library itself, ".." its parent,
  // "../ailleurs" the folder beside it, and "Lune/Chapitre 1" a folder inside it but one level too
  // deep. The slugs are there to find the rows again.
  const Bad bad[] = {{"point", "."}, {"parent", ".."}, {"dehors", "../ailleurs"}, {"sous", "Lune/Chapitre 1"},
                     {"vide", ""}};
  for (const auto& b : bad)
    sql(fmt::format("INSERT INTO mangas (slug, title, title_normalized) VALUES ('{}', '{}', '')", b.slug, b.title));
  sql("INSERT INTO mangas (slug, title, title_normalized) VALUES ('lien', 'Lien', 'lien')");
  sql("INSERT INTO mangas (slug, title, title_normalized) VALUES ('racine', 'Racine', 'racine')");
  // The row must exist: std::stoll throws on "<no row>". The lambda needs no capture because
  // queryText is static.
  auto idOf = [](const std::string& slug) {
    return std::stoll(queryText("SELECT id FROM mangas WHERE slug = '" + slug + "'"));
  };

  for (const auto& b : bad) {
    SCOPED_TRACE(b.title);
    auto r = send("DELETE", "/api/v1/mangas/" + std::to_string(idOf(b.slug)));
    EXPECT_EQ(r.status, 500);
    EXPECT_EQ(r.body, envelope("internal_error", "Impossible de localiser le dossier du manga"));
    EXPECT_NE(queryText("SELECT id FROM mangas WHERE slug = '" + b.slug + "'"), "<no row>");  // the row stays
  }
  // Checked after all five refusals, since several of those paths contain this file.
  EXPECT_TRUE(fs::exists(lib() / "Lune" / "Chapitre 1" / "001.jpg"));

  // A folder that is a link loses the link; what it points to stays.
  for (const char* slug : {"lien", "racine"}) {
    SCOPED_TRACE(slug);
    EXPECT_EQ(send("DELETE", "/api/v1/mangas/" + std::to_string(idOf(slug))).status, 204);
    EXPECT_EQ(queryText(fmt::format("SELECT id FROM mangas WHERE slug = '{}'", slug)), "<no row>");
  }
  // symlink_status looks at the link itself. A plain fs::exists follows it, and would also report
  // false for a link that is still there but whose target has gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib() / "Lien")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(lib() / "Racine")));
  EXPECT_TRUE(fs::exists(outside / "Chapitre 1" / "garde.txt"));
  // Still there although "Racine" led to a folder above it.
  EXPECT_TRUE(fs::exists(lib() / "Lune"));

  // An ordinary series goes with its folder; one whose folder is already gone too.
  fs::remove_all(lib() / "Absent");
  // The folder of "Absent" was removed behind the server's back and its row was not, so its 204
  // shows that a missing folder does not block the deletion.
  for (const char* title : {"Corbeille", "Absent"}) {
    SCOPED_TRACE(title);
    EXPECT_EQ(send("DELETE", "/api/v1/mangas/" + std::to_string(ids[title])).status, 204);
    EXPECT_EQ(client->Get("/api/v1/mangas/" + std::to_string(ids[title])).status, 404);
    EXPECT_FALSE(fs::exists(lib() / title));
  }
  // Unlike marking a favourite twice, deleting twice is an error: the second request finds no row.
  auto again = send("DELETE", "/api/v1/mangas/" + std::to_string(ids["Corbeille"]));
  EXPECT_EQ(again.status, 404);
  EXPECT_EQ(again.body, envelope("manga_not_found", "Manga introuvable"));
}

}  // namespace
