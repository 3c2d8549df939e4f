/*
 * Drives the Suwayomi client, the provider built on it and the config-file helpers, and checks
 * both what they send and what they make of the answers. Most tests build a Fixture, whose fake
 * server is filled with known sources, series, chapters and pages, then call the client or
 * provider and compare the results with the fake's records. The fake logs each call with its
 * variables and counts the messages it refuses, so a wrong request shows up even when the caller
 * copes with the answer. Behaviours set on the fake by operation name stay in force for later
 * calls, which is why the order of set-up and call matters. The last test turns round and checks
 * that the fake itself is strict.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>

#include "source/suwayomi_client.hpp"
#include "source/suwayomi_provider.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/temp_dir.hpp"

namespace korvel::source {
namespace {

using namespace std::chrono_literals;
using testing::FakeSuwayomi;

// This id is larger than 2^53, so a JSON reader that holds numbers as doubles would lose its last
// digits. It travels as text everywhere, and the expected messages below keep it in quotes.
constexpr std::string_view kSourceID = "2499283573021220255";

// Members are destroyed in reverse order, so the client goes before the fake server it talks to.
// Keep the fake first, because the constructor also needs its address to build the client.
struct Fixture {
  FakeSuwayomi fake;
  std::shared_ptr<httpclient::Client> http = std::make_shared<httpclient::Client>();
  std::shared_ptr<SuwayomiClient> client;

  Fixture() {
    // The two extra slashes are deliberate: the first test expects the client to report the base
    // address without them.
    client = std::make_shared<SuwayomiClient>(fake.BaseURL() + "//", http);
    fake.AddSource({std::string(kSourceID), "MangaDex", "fr", "SAFE"});
    fake.AddSource({"77", "Hentai Land", "en", "NSFW"});
    // Both series of this source contain "One", so a search for "one" finds 12 and 13 while
    // "punch" finds only 13. Several tests count on these numbers.
    fake.AddManga(std::string(kSourceID), {.id = 12,
                                           .title = "One Piece",
                                           .author = "Oda",
                                           .status = "LICENSED",
                                           .thumbnail_url = "/api/v1/manga/12/thumbnail",
                                           .url = "/title/12",
                                           .genre = {"Action", "Aventure"}});
    fake.AddManga(std::string(kSourceID), {.id = 13, .title = "One Punch Man", .status = "UNKNOWN"});
    // Chapter 502 has no number and an upload date of "0". The provider test reads it back as
    // chapter number -1 with no publication date.
    fake.SetChapters(12, {{.id = 501, .name = "Chapitre 1", .chapter_number = 1, .upload_date = "1700000000000"},
                          {.id = 502, .name = "Extra", .upload_date = "0"}});
    // One page path is relative and the other absolute, so a single call covers both the joining
    // with the base address and the passing through unchanged.
    fake.SetPages(501, {"/api/v1/manga/12/chapter/1/page/0", "https://cdn.example/p1.jpg"});
  }
  util::Context ctx() const { return util::Context::Background(); }
};

TEST(SuwayomiClient, EveryMessageIsSentExactlyAsSuwayomiExpectsIt) {
  Fixture f;
  // The package must be known to the fake before the install call below, since installing an
  // unknown one is answered with an error.
  f.fake.AddExtension({.pkg_name = "eu.kanade.tachiyomi.extension.fr.x", .name = "X", .lang = "fr"});
  auto& c = *f.client;
  EXPECT_EQ(c.BaseURL(), f.fake.BaseURL());  // trailing slashes gone

  ASSERT_TRUE(c.Ping(f.ctx()));
  ASSERT_TRUE(c.ListSources(f.ctx()));
  // Callers count pages from 0 and Suwayomi from 1: page 0 here must leave as 1, and page 2 in the
  // next call as 3. An empty query is still sent, as "q":"".
  ASSERT_TRUE(c.SearchManga(f.ctx(), std::string(kSourceID), "one", 0));
  ASSERT_TRUE(c.SearchManga(f.ctx(), std::string(kSourceID), "", 2));
  ASSERT_TRUE(c.PopularManga(f.ctx(), std::string(kSourceID), 0));
  ASSERT_TRUE(c.LatestManga(f.ctx(), std::string(kSourceID), 1));
  ASSERT_TRUE(c.MangaByID(f.ctx(), 12));
  ASSERT_TRUE(c.ChaptersByMangaID(f.ctx(), 12));
  ASSERT_TRUE(c.ChapterPages(f.ctx(), 501));
  ASSERT_TRUE(c.FetchExtensions(f.ctx()));
  ASSERT_TRUE(c.Extensions(f.ctx()));
  ASSERT_TRUE(c.InstallExtension(f.ctx(), "eu.kanade.tachiyomi.extension.fr.x"));
  ASSERT_TRUE(c.UninstallExtension(f.ctx(), "eu.kanade.tachiyomi.extension.fr.x"));
  ASSERT_TRUE(c.DisableAutoOpenBrowser(f.ctx()));
  ASSERT_TRUE(c.DisableSystemTray(f.ctx()));
  ASSERT_TRUE(c.EnsureKeiyoushiRepo(f.ctx()));
  EXPECT_EQ(f.fake.Refused(), 0u);

  const std::string src(kSourceID);
  // The variables are compared as text, so key order and quoting count as well as values: page
  // comes before q and q before source. Operations without variables must send null, not an empty
  // object.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Ping", "null"},
      {"ListSources", "null"},
      {"SearchManga", R"({"page":1,"q":"one","source":")" + src + R"("})"},
      {"SearchManga", R"({"page":3,"q":"","source":")" + src + R"("})"},
      {"PopularManga", R"({"page":1,"source":")" + src + R"("})"},
      {"LatestManga", R"({"page":2,"source":")" + src + R"("})"},
      {"MangaByID", R"({"id":12})"},
      {"ChaptersByMangaID", R"({"id":12})"},
      {"ChapterPages", R"({"id":501})"},
      {"FetchExtensions", "null"},
      {"Extensions", "null"},
      {"InstallExtension", R"({"id":"eu.kanade.tachiyomi.extension.fr.x"})"},
      {"UninstallExtension", R"({"id":"eu.kanade.tachiyomi.extension.fr.x"})"},
      {"DisableAutoOpenBrowser", R"({"v":false})"},
      {"DisableSystemTray", R"({"v":false})"},
      {"EnsureKeiyoushiRepo", R"({"url":")" + std::string(kKeiyoushiIndexURL) + R"("})"},
  };
  auto calls = f.fake.Calls();
  // Stops the test on a mismatch, because the loop indexes calls by the length of want. It also
  // proves that each client call above made exactly one request.
  ASSERT_EQ(calls.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(calls[i].operation, want[i].first);
    EXPECT_EQ(calls[i].variables, want[i].second);
  }
  // The whole map is compared, so a third setting sent by mistake would fail here too.
  EXPECT_EQ(f.fake.SettingsReceived(),
            (std::map<std::string, bool>{{"initialOpenInBrowserEnabled", false}, {"systemTrayEnabled", false}}));
}

TEST(SuwayomiClient, ReadsTheAnswerFields) {
  Fixture f;
  f.fake.SetVersion("v2.3.2243");
  f.fake.AddExtension({.pkg_name = "p.nsfw",
                       .name = "N",
                       .lang = "en",
                       .icon_url = "/api/v1/extension/icon/n.apk",
                       .content_warning = "NSFW",
                       .is_installed = true,
                       .has_update = true});
  auto& c = *f.client;
  EXPECT_EQ(*c.Ping(f.ctx()), "v2.3.2243");

  auto sources = c.ListSources(f.ctx());
  ASSERT_TRUE(sources);
  ASSERT_EQ(sources->size(), 2u);  // Suwayomi's own local source "0" is left out
  EXPECT_EQ((*sources)[0].id, kSourceID);
  EXPECT_FALSE((*sources)[0].is_nsfw);
  EXPECT_EQ((*sources)[1].name, "Hentai Land");
  EXPECT_TRUE((*sources)[1].is_nsfw);
  EXPECT_EQ((*sources)[1].content_warning, "NSFW");

  auto page = c.SearchManga(f.ctx(), std::string(kSourceID), "punch", 0);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->mangas.size(), 1u);
  EXPECT_EQ(page->mangas[0].id, 13);
  EXPECT_FALSE(page->has_next_page);
  // With one series per page, the first page of this source's two series leaves one over, so
  // has_next_page turns true. The search above matched a single series and had nothing to follow.
  f.fake.SetPageSize(1);
  EXPECT_TRUE(c.PopularManga(f.ctx(), std::string(kSourceID), 0)->has_next_page);

  auto manga = c.MangaByID(f.ctx(), 12);
  ASSERT_TRUE(manga);
  EXPECT_EQ(manga->genre, (std::vector<std::string>{"Action", "Aventure"}));
  EXPECT_EQ(manga->source_id, kSourceID);

  auto extensions = c.Extensions(f.ctx());
  ASSERT_TRUE(extensions);
  ASSERT_EQ(extensions->size(), 1u);
  // The fake was given a relative icon path, and the client hands it out already joined to the
  // base address.
  EXPECT_EQ((*extensions)[0].icon_url, f.fake.BaseURL() + "/api/v1/extension/icon/n.apk");
  // The extension was added with only the warning text "NSFW", so the flag is derived from that
  // text.
  EXPECT_TRUE((*extensions)[0].is_nsfw);
  EXPECT_TRUE((*extensions)[0].is_installed);
  EXPECT_TRUE((*extensions)[0].has_update);
  EXPECT_EQ(*c.FetchExtensions(f.ctx()), 1u);
}

TEST(SuwayomiClient, FailuresOfTheExchange) {
  // Each row fills either prefix or exact, and the empty one is skipped in the loop. Prefix serves
  // the messages whose ending the test leaves open.
  struct Case {
    std::string name;
    FakeSuwayomi::Behaviour behaviour;
    std::string prefix;  // the error starts with this
    std::string exact;   // or is exactly this
  };
  // Several GraphQL errors are joined with "; ", and they win over any data sent beside them. They
  // also win over the HTTP status: the 500 row reports "boom", not the status.
  const Case cases[] = {
      {"two errors with data", {.errors = {"a", "b"}}, "", "suwayomi graphql error: a; b"},
      {"not JSON", {.not_json = true}, "suwayomi response decode failed: ", ""},
      {"status 500 with an error list", {.errors = {"boom"}, .status = 500}, "", "suwayomi graphql error: boom"},
      {"dropped connection", {.drop = true}, "suwayomi request failed: ", ""},
      {"id of the wrong type",
       {.wrong_id_type = true},
       "",
       "json: cannot decode string into data.fetchSourceManga.mangas.id of type int64"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps one row's behaviour from reaching the next.
    Fixture f;
    f.fake.SetBehaviour("SearchManga", c.behaviour);
    auto r = f.client->SearchManga(f.ctx(), std::string(kSourceID), "one", 0);
    ASSERT_FALSE(r);
    if (!c.exact.empty()) {
      EXPECT_EQ(r.error().message, c.exact);
    }
    if (!c.prefix.empty()) {
      EXPECT_TRUE(r.error().message.starts_with(c.prefix)) << r.error().message;
    }
  }

  // Only the body counts: a 500 with a well-formed answer is an answer.
  Fixture f;
  f.fake.SetBehaviour("Ping", {.status = 500});
  EXPECT_TRUE(f.client->Ping(f.ctx()));
  // A source id sent as a number does not fit the text the record expects.
  f.fake.SetBehaviour("ListSources", {.wrong_id_type = true});
  auto sources = f.client->ListSources(f.ctx());
  ASSERT_FALSE(sources);
  EXPECT_EQ(sources.error().message, "json: cannot decode number into data.sources.nodes.id of type string");
}

TEST(SuwayomiClient, RefusesToDecodeAHugeAnswer) {
  Fixture f;
  // 9 << 20 is 9,437,184 bytes, and the limit of 8 MiB is 8,388,608, so this one description is
  // enough to push the answer over it.
  f.fake.AddManga(std::string(kSourceID), {.id = 99, .title = "Long", .description = std::string(9 << 20, 'x')});
  auto r = f.client->PopularManga(f.ctx(), std::string(kSourceID), 0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "suwayomi response decode failed: answer larger than 8 MiB");
}

TEST(SuwayomiClient, CancellingTheCallerCancelsEveryCall) {
  Fixture f;
  // "*" applies the delay to every operation. Twenty seconds is long enough for the calls to be
  // still waiting when the cancel comes.
  f.fake.SetBehaviour("*", {.delay = 20s});
  auto ctx = util::Context::Background().WithCancel();
  std::vector<std::thread> callers;
  // Each slot starts as a "not run" error, so a thread that never stored its result fails the
  // message check below instead of passing for a cancelled call.
  std::vector<Result<std::string>> results(4, Result<std::string>(Errorf("not run")));
  for (size_t i = 0; i < results.size(); ++i) {
    // The index is captured by value because the loop changes it while threads run. Each thread
    // writes only its own slot and the vector never grows, so no lock is needed.
    callers.emplace_back([&, i] { results[i] = f.client->Ping(ctx); });
  }
  while (f.fake.InFlight() < 4) std::this_thread::sleep_for(5ms);
  // Cancelled only once the fake reports four calls in flight, so the test covers calls
  // interrupted midway and not calls refused before they start.
  ctx.Cancel();
  // The threads hold references to ctx and results, so all must be joined before the results are
  // read or the test returns.
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
    EXPECT_EQ(r.error().message, "suwayomi request failed: context canceled");
  }
}

TEST(SuwayomiClient, AbsoluteURL) {
  // This test starts no fake server: the addresses are worked out from text alone. Paths with http
  // or https pass unchanged, a path without a leading slash gains one, and an empty path stays
  // empty rather than becoming the base address.
  SuwayomiClient c("http://127.0.0.1:4567/", std::make_shared<httpclient::Client>());
  const std::pair<std::string, std::string> cases[] = {
      {"/api/v1/manga/12/thumbnail", "http://127.0.0.1:4567/api/v1/manga/12/thumbnail"},
      {"cover.jpg", "http://127.0.0.1:4567/cover.jpg"},
      {"https://cdn.example/c.jpg", "https://cdn.example/c.jpg"},
      {"http://x/y", "http://x/y"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(c.AbsoluteURL(in), want) << in;
}

TEST(SuwayomiProvider, PresentsOneSourceAsAProvider) {
  Fixture f;
  SuwayomiSourceProvider p(f.client, {std::string(kSourceID), "MangaDex", "fr", false, ""});
  EXPECT_EQ(p.ID(), "suwayomi-2499283573021220255");
  EXPECT_EQ(p.Name(), "MangaDex");
  EXPECT_EQ(p.Language(), "fr");
  EXPECT_EQ(p.ContentWarning(), "MIXED");
  auto caps = p.Capabilities();
  EXPECT_TRUE(caps.search && caps.popular);
  EXPECT_FALSE(caps.latest || caps.filters || caps.authentication);

  auto found = p.Search(f.ctx(), "one", 0, {});
  ASSERT_TRUE(found);
  ASSERT_EQ(found->results.size(), 2u);
  const auto& m = found->results[0];
  EXPECT_EQ(m.provider_id, p.ID());
  EXPECT_EQ(m.source_id, kSourceID);
  EXPECT_EQ(m.remote_id, "12");
  EXPECT_EQ(m.status, "completed");  // LICENSED
  EXPECT_EQ(m.cover_url, f.fake.BaseURL() + "/api/v1/manga/12/thumbnail");
  EXPECT_EQ(m.url, f.fake.BaseURL() + "/title/12");
  EXPECT_TRUE(m.genres.empty());  // search results do not ask for genres
  EXPECT_EQ(found->results[1].status, "unknown");

  // Asking for one series by its id does bring the genres, unlike the search above, so the same
  // series 12 now carries both.
  auto manga = p.Manga(f.ctx(), {p.ID(), std::string(kSourceID), "12"});
  ASSERT_TRUE(manga);
  EXPECT_EQ(manga->genres, (std::vector<std::string>{"Action", "Aventure"}));

  auto chapters = p.Chapters(f.ctx(), {p.ID(), std::string(kSourceID), "12"});
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 2u);
  EXPECT_EQ((*chapters)[0].remote_id, "501");
  EXPECT_EQ((*chapters)[0].manga_remote_id, "12");
  EXPECT_EQ((*chapters)[0].chapter_number, 1.0);
  // Suwayomi sends the date as text in milliseconds since the epoch, and 1700000000000 must not be
  // taken for seconds.
  EXPECT_EQ((*chapters)[0].published_at, util::TimePoint(std::chrono::milliseconds(1700000000000)));
  EXPECT_EQ((*chapters)[1].chapter_number, -1.0);  // Suwayomi's "no number" passes through
  EXPECT_FALSE((*chapters)[1].published_at);

  auto pages = p.ChapterPages(f.ctx(), {p.ID(), std::string(kSourceID), "501"});
  ASSERT_TRUE(pages);
  ASSERT_EQ(pages->size(), 2u);
  EXPECT_EQ((*pages)[0].index, 0);
  EXPECT_EQ((*pages)[0].image_url, f.fake.BaseURL() + "/api/v1/manga/12/chapter/1/page/0");
  EXPECT_EQ((*pages)[1].index, 1);
  EXPECT_EQ((*pages)[1].image_url, "https://cdn.example/p1.jpg");

  // The whole id must be a number: "12x" is rejected and not read as 12. The error quotes the id
  // as it was given.
  for (const std::string bad : {"abc", "", "12x"}) {
    auto r = p.Manga(f.ctx(), {p.ID(), "", bad});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "suwayomi provider: invalid remote id \"" + bad + "\"");
  }
  EXPECT_EQ(f.fake.Refused(), 0u);
}

TEST(SuwayomiProvider, StatusAndUploadDateRules) {
  // Three Suwayomi states fold into "completed". The match is case-sensitive, so lower-case
  // "ongoing" falls to "unknown" like any other text outside the table.
  const std::pair<std::string, std::string> statuses[] = {
      {"ONGOING", "ongoing"},    {"COMPLETED", "completed"}, {"PUBLISHING_FINISHED", "completed"},
      {"LICENSED", "completed"}, {"CANCELLED", "cancelled"}, {"ON_HIATUS", "hiatus"},
      {"UNKNOWN", "unknown"},    {"ongoing", "unknown"},     {"", "unknown"}};
  for (const auto& [in, want] : statuses) EXPECT_EQ(MapSuwayomiStatus(in), want) << in;

  EXPECT_EQ(ParseUploadDate("1700000000000"), util::TimePoint(std::chrono::seconds(1700000000)));
  // Zero, negative, fractional and non-numeric dates all give no date at all, so none of them can
  // show up as a day in 1970.
  for (const std::string none : {"0", "", "abc", "-5", "12.5"}) EXPECT_FALSE(ParseUploadDate(none)) << none;
}

TEST(SuwayomiProvider, DiscoveryKeepsSuwayomiOrder) {
  Fixture f;
  auto providers = DiscoverSuwayomiProviders(f.ctx(), f.client);
  ASSERT_TRUE(providers);
  ASSERT_EQ(providers->size(), 2u);
  EXPECT_EQ((*providers)[0]->ID(), "suwayomi-2499283573021220255");
  EXPECT_EQ((*providers)[1]->ID(), "suwayomi-77");
  EXPECT_TRUE((*providers)[1]->IsNsfw());
  EXPECT_EQ((*providers)[1]->ContentWarning(), "NSFW");

  // When the source list cannot be read, discovery must return the client's error. An empty list
  // would look like a Suwayomi with no sources.
  f.fake.SetBehaviour("ListSources", {.errors = {"down"}});
  auto failed = DiscoverSuwayomiProviders(f.ctx(), f.client);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().message, "suwayomi graphql error: down");
}

TEST(SuwayomiConfig, HidesSuwayomisOwnWindowAndTray) {
  testing::TempDir dir;
  const auto path = dir.Path() / "server.conf";
  // The lines probe the matching of keys: one is indented, one has no spaces around the equals
  // sign, one only begins with a wanted key, and one is an unrelated setting that is also true.
  // Only the first two of these may change, and their spacing must survive.
  const std::string original =
      "server.port = 4567\n"
      "  server.initialOpenInBrowserEnabled = true\n"
      "server.systemTrayEnabled=true\n"
      "server.systemTrayEnabledLater = true\n"
      "server.debugLogsEnabled = true\n";
  // The unnamed stream closes at the end of this statement, so the text is on disk before the file
  // is edited.
  std::ofstream(path) << original;
  // Owner-only rights are set so that the check further down would notice a rewrite that left the
  // file with default permissions.
  std::filesystem::permissions(path, std::filesystem::perms(0600));

  auto changed = HideSuwayomiUI(path.string());
  ASSERT_TRUE(changed) << changed.error().message;
  EXPECT_TRUE(*changed);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text,
            "server.port = 4567\n"
            "  server.initialOpenInBrowserEnabled = false\n"
            "server.systemTrayEnabled=false\n"
            "server.systemTrayEnabledLater = true\n"
            "server.debugLogsEnabled = true\n");
  EXPECT_EQ(std::filesystem::status(path).permissions(), std::filesystem::perms(0600));

  auto before = std::filesystem::last_write_time(path);
  // Leaves a gap so that a second write would give the file a visibly later time. Without it, an
  // unwanted write could go unnoticed.
  std::this_thread::sleep_for(20ms);
  auto again = HideSuwayomiUI(path.string());
  ASSERT_TRUE(again);
  EXPECT_FALSE(*again);
  EXPECT_EQ(std::filesystem::last_write_time(path), before);  // not written

  // An empty path means there is nothing to edit and gives false without an error. This matches
  // SuwayomiConfigPath, which returns an empty path when it finds no data folder. A path that
  // names a missing file is an error.
  EXPECT_FALSE(*HideSuwayomiUI(""));
  auto missing = HideSuwayomiUI((dir.Path() / "none.conf").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
}

TEST(SuwayomiConfig, PathFollowsTheUsersDataFolder) {
  // The environment belongs to the whole process, so the values are copied here and put back at
  // the end. The checks between are EXPECT and not ASSERT, because a failed ASSERT would leave the
  // function before the restore.
  std::string xdg = std::getenv("XDG_DATA_HOME") ? std::getenv("XDG_DATA_HOME") : "";
  std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  setenv("XDG_DATA_HOME", "/data/me", 1);
  EXPECT_EQ(SuwayomiConfigPath(), "/data/me/Tachidesk/server.conf");
  // An XDG_DATA_HOME that is set but empty counts as unset, so the path falls back to .local/share
  // under HOME.
  setenv("XDG_DATA_HOME", "", 1);
  setenv("HOME", "/home/me", 1);
  EXPECT_EQ(SuwayomiConfigPath(), "/home/me/.local/share/Tachidesk/server.conf");
  unsetenv("HOME");
  unsetenv("XDG_DATA_HOME");
  EXPECT_EQ(SuwayomiConfigPath(), "");
  if (!xdg.empty()) setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  setenv("HOME", home.c_str(), 1);
}

}  // namespace
}  // namespace korvel::source

namespace korvel::source {
namespace {

// The fake is the check on the texts above: near misses must be refused.
TEST(FakeSuwayomi, RefusesNearMisses) {
  testing::FakeSuwayomi fake;
  httpclient::Client http;
  // In this raw string the \n and \t stay as two characters each, which makes them valid JSON
  // escapes once the text is pasted into a body. Despite the variable's name, the message asks for
  // the POPULAR listing.
  const std::string search =
      R"(mutation($source: LongString!, $page: Int!) {\n\t\tfetchSourceManga(input: {source: $source, type: POPULAR, page: $page}) {\n\t\t\thasNextPage\n\t\t\tmangas { id title author artist description status thumbnailUrl url sourceId }\n\t\t}\n\t})";
  const std::string bodies[] = {
      R"({"query":"{ aboutServer { version }}","variables":null})",              // one space fewer
      R"({"variables":null,"query":"{ aboutServer { version } }"})",             // members swapped
      R"({"query":"{ aboutServer { version } }","variables":{}})",               // variables not null
      R"({"query":")" + search + R"(","variables":{"source":"1","page":1}})",    // keys out of order
      R"({"query":")" + search + R"(","variables":{"page":"1","source":"1"}})",  // page as text
      R"({"query":")" + search + R"(","variables":{"page":1,"source":1}})",      // source as a number
  };
  for (const auto& body : bodies) {
    // The bodies go out through the plain HTTP client, since SuwayomiClient builds its own
    // messages and could not send these.
    httpclient::Request req;
    req.method = "POST";
    req.url = fake.BaseURL() + "/api/graphql";
    req.body = body;
    auto r = http.Do(util::Context::Background(), req);
    // The exchange itself succeeds: a refusal comes back as an error text inside the answer body,
    // not as a failed request.
    ASSERT_TRUE(r);
    EXPECT_NE(r->body.find("unexpected message"), std::string::npos) << body;
  }
  EXPECT_EQ(fake.Refused(), std::size(bodies));
  httpclient::Request good;
  good.method = "POST";
  good.url = fake.BaseURL() + "/api/graphql";
  // The same message with its keys in order and both types right is accepted, which shows that the
  // refusals above come from the small differences. The count of refusals must not move.
  good.body = R"({"query":")" + search + R"(","variables":{"page":1,"source":"1"}})";
  EXPECT_NE(http.Do(util::Context::Background(), good)->body.find("fetchSourceManga"), std::string::npos);
  EXPECT_EQ(fake.Refused(), std::size(bodies));
}

}  // namespace
}  // namespace korvel::source
