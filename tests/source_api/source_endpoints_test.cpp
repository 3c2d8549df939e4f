/*
 * Runs the real server program against a fake Suwayomi and checks its source endpoints over HTTP:
 * search, popular and browse listings, remote series, covers, extensions and source states. Each
 * test builds a Fixture, which fills the fake, starts the server with the fake's address in its
 * environment, waits until the sources are registered and pairs a client. Requests then go from
 * that client through the server to the fake, whose behaviours stand for slow or broken sources
 * and whose call log shows what was really asked. Settings, order, hidden sources and sleep states
 * live in the server, so steps inside a test build on one another.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "source/mock_provider.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"

namespace korvel::testing {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// A server connected to a stand-in Suwayomi with three sources.
struct Fixture {
  // Destruction runs from the last member to the first: the client, then the server process, then
  // the fake. The server therefore never outlives the Suwayomi it is connected to.
  FakeSuwayomi fake;
  std::unique_ptr<ServerProcess> srv;
  // Optional because a client can only be made once the server is running and has been paired
  // with.
  std::optional<HttpClient> c;

  Fixture() {
    fake.AddSource({"1", "Alpha", "fr", "SAFE"});
    fake.AddSource({"2", "Beta", "fr", "SAFE"});
    fake.AddSource({"3", "Gamma", "fr", "SAFE"});
    // This source is marked NSFW, so under the default settings it is filtered out. That is why
    // suwayomi-9 is absent from the expected search results in these tests.
    fake.AddSource({"9", "Nuit", "fr", "NSFW"});
    for (const char* src : {"1", "2", "3", "9"}) {
      // Each series id is its source id times 100, so source "1" holds series 100 and source "9"
      // holds 900. Later tests use these ids directly.
      fake.AddManga(src, {.id = std::stoll(src) * 100,
                          .title = std::string("One Piece ") + src,
                          .thumbnail_url = "/api/v1/manga/" + std::to_string(std::stoll(src) * 100) + "/thumbnail"});
    }
    fake.AddManga("9", {.id = 901, .title = "Ecchi Heaven", .genre = {"Ecchi"}});
    ServerProcess::Options o;
    o.env["KORVEL_SUWAYOMI_URL"] = fake.BaseURL();
    o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
    srv = std::make_unique<ServerProcess>(o);
    // Failures are thrown because GoogleTest's ASSERT macros return from the function and cannot
    // be used in a constructor. The text carries the server's own output into the test report.
    if (!srv->Start()) throw std::runtime_error(srv->Failure());
    // Registration goes on after the server has started. Without this wait, a first search could
    // run before the sources are there and miss them.
    if (!srv->WaitForStdout("suwayomi_sources_registered", 10s)) throw std::runtime_error(srv->Stdout());
    c.emplace(PairFirstClient(srv->BaseURL()));
  }

  // A wrong status is recorded but does not stop the test, and the path and body are printed with
  // it. An empty body gives a JSON null, since parsing empty text would throw.
  json::value Get(const std::string& path, long want = 200) {
    auto r = c->Get(path);
    EXPECT_EQ(r.status, want) << path << " " << r.body;
    return r.body.empty() ? json::value() : json::parse(r.body);
  }
  // Sends the server's own address as Origin, as a browser does for a PUT or POST from a page of
  // that server.
  HttpResponse Send(std::string_view method, const std::string& path, const std::string& body = "") {
    return c->Do(method, path, {{"Content-Type", "application/json"}, {"Origin", srv->BaseURL()}}, body);
  }
  std::vector<std::string> blockIDs(const json::value& v) {
    std::vector<std::string> out;
    for (const auto& b : v.at("results").as_array()) out.emplace_back(b.at("provider_id").as_string());
    return out;
  }
  // The pointer leads into the value passed in, so that value must stay alive and unchanged while
  // it is used. Null means the source has no block in the answer.
  const json::object* block(const json::value& v, std::string_view id) {
    for (const auto& b : v.at("results").as_array())
      if (b.at("provider_id").as_string() == id) return &b.as_object();
    return nullptr;
  }
};

using Ids = std::vector<std::string>;

TEST(SourceEndpoints, SearchReportsASlowAndAFailingSourceBesideTheOthers) {
  Fixture f;
  // The part after the colon limits the behaviour to one source, so Alpha goes on answering
  // normally.
  f.fake.SetBehaviour("SearchManga:2", {.delay = 30s});  // far beyond the 10-second deadline
  f.fake.SetBehaviour("SearchManga:3", {.errors = {"Cloudflare"}});
  auto start = std::chrono::steady_clock::now();
  auto v = f.Get("/api/v1/search?q=one");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);  // cut at the deadline, not held for the answer
  // Local first, then the rest by name.
  EXPECT_EQ(f.blockIDs(v), (Ids{"local", "suwayomi-1", "suwayomi-2", "suwayomi-3"}));
  const auto* alpha = f.block(v, "suwayomi-1");
  ASSERT_EQ(alpha->at("mangas").as_array().size(), 1u);
  const auto& m = alpha->at("mangas").as_array()[0].as_object();
  EXPECT_EQ(m.at("title").as_string(), "One Piece 1");
  // Covers are not linked directly: the full address on Suwayomi is percent-encoded and handed to
  // the server's own cover route. Here the path is that of series 100, with each colon as %3A and
  // each slash as %2F.
  EXPECT_EQ(m.at("cover_url").as_string(), "/api/v1/remote/cover?u=" + std::string("http%3A%2F%2F127.0.0.1%3A") +
                                               std::to_string(f.fake.Port()) + "%2Fapi%2Fv1%2Fmanga%2F100%2Fthumbnail");
  // A timeout and an upstream error look the same to the reader: both blocks stay in the answer
  // with the same general text and no series. The detail "Cloudflare" is not what the error field
  // shows.
  for (const char* id : {"suwayomi-2", "suwayomi-3"}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(f.block(v, id)->at("error").as_string(), "source indisponible");
    EXPECT_TRUE(f.block(v, id)->at("mangas").as_array().empty());
  }
  // One source alone, as the reader asks it to show each answer as it comes.
  auto one = f.Get("/api/v1/search?q=one&provider_id=suwayomi-1");
  EXPECT_EQ(f.blockIDs(one), Ids{"suwayomi-1"});
  // An unknown source is not an error for a search: the status is still 200 and the list is empty.
  EXPECT_TRUE(f.Get("/api/v1/search?q=one&provider_id=nope").at("results").as_array().empty());
  EXPECT_EQ(f.fake.Refused(), 0u);
}

TEST(SourceEndpoints, ASourceFailingThreeTimesSleepsUntilWoken) {
  Fixture f;
  f.fake.SetBehaviour("SearchManga:3", {.errors = {"down"}});
  // Naming the source keeps these searches from touching the others, so only Gamma collects
  // failures.
  for (int i = 0; i < 3; ++i) f.Get("/api/v1/search?q=x&provider_id=suwayomi-3");
  size_t asked = f.fake.CallCount("SearchManga");
  auto v = f.Get("/api/v1/search?q=one");
  // The two new calls are for Alpha and Beta, as Nuit is held back by the adult filter.
  EXPECT_EQ(f.fake.CallCount("SearchManga"), asked + 2);  // the sleeping one was not asked
  const auto* gamma = f.block(v, "suwayomi-3");
  ASSERT_NE(gamma, nullptr);
  EXPECT_TRUE(gamma->at("asleep").as_bool());
  EXPECT_EQ(gamma->at("error").as_string(), "source en pause");
  EXPECT_EQ(gamma->at("asleep_reason").as_string(), "la source n'a pas répondu");
  EXPECT_TRUE(gamma->at("retry_at").as_string().ends_with("Z"));

  auto states = f.Get("/api/v1/sources/state");
  // Without this flag the test would pass even if the source were missing from the list, because
  // the loop would check nothing.
  bool seen = false;
  for (const auto& s : states.at("sources").as_array()) {
    if (s.at("provider_id").as_string() != "suwayomi-3") continue;
    seen = true;
    EXPECT_EQ(s.at("state").as_string(), "asleep");
    EXPECT_EQ(s.at("explanation").as_string(), "Mise en pause : la source n'a pas répondu.");
    EXPECT_EQ(s.at("action").as_string(), "Réessayer");
  }
  EXPECT_TRUE(seen);

  // The fault must be gone before the source is woken, or the next search would fail again instead
  // of returning its series.
  f.fake.ClearBehaviours();
  EXPECT_EQ(f.Send("POST", "/api/v1/sources/suwayomi-3/wake").status, 204);
  v = f.Get("/api/v1/search?q=one");
  EXPECT_FALSE(f.block(v, "suwayomi-3")->contains("asleep"));
  EXPECT_EQ(f.block(v, "suwayomi-3")->at("mangas").as_array().size(), 1u);

  // The breaker's memory survives a restart of the program.
  f.fake.SetBehaviour("SearchManga:3", {.errors = {"down"}});
  // Three new failures put the woken source back to sleep, so there is a state to carry over the
  // restart.
  for (int i = 0; i < 3; ++i) f.Get("/api/v1/search?q=x&provider_id=suwayomi-3");
  // The first process must have ended before the second takes over its data folder and port.
  ASSERT_EQ(f.srv->Stop(), 0);
  ServerProcess::Options o;
  o.data_dir = f.srv->DataDir();
  o.port = f.srv->Port();  // the same address: the paired session carries on
  o.env["KORVEL_SUWAYOMI_URL"] = f.fake.BaseURL();
  o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
  ServerProcess again(o);
  ASSERT_TRUE(again.Start()) << again.Failure();
  ASSERT_TRUE(again.WaitForStdout("suwayomi_sources_registered", 10s));
  // The fake still answers "down", but one failed search is not enough to put a source to sleep.
  // The "asleep" mark can therefore only come from what the earlier process stored.
  auto after = json::parse(f.c->Get("/api/v1/search?q=one&provider_id=suwayomi-3").body);
  EXPECT_TRUE(after.at("results").as_array()[0].as_object().contains("asleep"));
}

TEST(SourceEndpoints, OrderAndHiddenSources) {
  Fixture f;
  EXPECT_EQ(json::serialize(f.Get("/api/v1/sources/order")), R"({"order":[]})");
  // The order names only two of the sources. Those come first as listed, Beta follows because it
  // is not named, and local keeps its place at the head.
  EXPECT_EQ(f.Send("PUT", "/api/v1/sources/order", R"({"order":["suwayomi-3","suwayomi-1"]})").status, 204);
  EXPECT_EQ(f.blockIDs(f.Get("/api/v1/search?q=one")), (Ids{"local", "suwayomi-3", "suwayomi-1", "suwayomi-2"}));
  // Hiding "local" is accepted and stored, but its block still appears in the search below. Only
  // suwayomi-1 disappears.
  EXPECT_EQ(f.Send("PUT", "/api/v1/sources/hidden", R"({"hidden":["suwayomi-1","local"]})").status, 204);
  EXPECT_EQ(f.blockIDs(f.Get("/api/v1/search?q=one")), (Ids{"local", "suwayomi-3", "suwayomi-2"}));
  EXPECT_EQ(json::serialize(f.Get("/api/v1/sources/hidden")), R"({"hidden":["suwayomi-1","local"]})");

  struct Bad {
    std::string path, body;
  };
  // Four ways to be wrong: text instead of a list, a list instead of an object, a number inside
  // the list, and JSON that breaks off. All get the same 400 answer.
  for (const Bad& b : {Bad{"/api/v1/sources/order", R"({"order":"x"})"}, Bad{"/api/v1/sources/order", "[1]"},
                       Bad{"/api/v1/sources/hidden", R"({"hidden":[1]})"}, Bad{"/api/v1/sources/hidden", "{"}}) {
    auto r = f.Send("PUT", b.path, b.body);
    EXPECT_EQ(r.status, 400) << b.body;
    EXPECT_EQ(r.body, "{\"error\":{\"code\":\"invalid_body\",\"message\":\"Corps de requête invalide\"}}\n");
  }
  // A null list empties it.
  EXPECT_EQ(f.Send("PUT", "/api/v1/sources/order", R"({"order":null})").status, 204);
  EXPECT_EQ(json::serialize(f.Get("/api/v1/sources/order")), R"({"order":[]})");
}

TEST(SourceEndpoints, PopularFollowsTheAdultSetting) {
  Fixture f;
  auto v = f.Get("/api/v1/discover/popular");
  EXPECT_TRUE(v.at("adult_filter_active").as_bool());
  EXPECT_EQ(f.blockIDs(v), (Ids{"suwayomi-1", "suwayomi-2", "suwayomi-3"}));  // no local, no NSFW source

  auto settings = f.Send("PUT", "/api/v1/suwayomi/settings", R"({"show_adult_content":true})");
  ASSERT_EQ(settings.status, 200) << settings.body;
  EXPECT_EQ(settings.body, "{\"show_adult_content\":true,\"enabled_languages\":[\"all\",\"fr\"]}\n");
  v = f.Get("/api/v1/discover/popular");
  EXPECT_FALSE(v.at("adult_filter_active").as_bool());
  ASSERT_NE(f.block(v, "suwayomi-9"), nullptr);
  // Both of Nuit's series are expected, 900 and the one with the Ecchi genre.
  EXPECT_EQ(f.block(v, "suwayomi-9")->at("mangas").as_array().size(), 2u);  // adult series kept

  EXPECT_EQ(f.Send("PUT", "/api/v1/suwayomi/settings", R"({"show_adult_content":"yes"})").status, 400);
  EXPECT_EQ(f.Send("PUT", "/api/v1/suwayomi/settings", R"({"enabled_languages":["fr",2]})").status, 400);
  // An empty object changes nothing, so the answer shows the settings in force. It also proves
  // that the two rejected requests above left no trace.
  auto same = f.Send("PUT", "/api/v1/suwayomi/settings", "{}");
  EXPECT_EQ(same.body, "{\"show_adult_content\":true,\"enabled_languages\":[\"all\",\"fr\"]}\n");
}

TEST(SourceEndpoints, BrowseAndRemoteSeries) {
  Fixture f;
  f.fake.SetChapters(100, {{.id = 7, .name = "Chapitre 1", .chapter_number = 1}, {.id = 8, .name = "Bonus"}});
  // The listing name is case-sensitive, so "Latest" falls back to popular, and a negative page is
  // raised to 0. Neither is treated as an error.
  auto v = f.Get("/api/v1/sources/suwayomi-1/browse?listing=Latest&page=-3");
  EXPECT_EQ(v.at("listing").as_string(), "popular");
  EXPECT_EQ(v.at("page").as_int64(), 0);
  EXPECT_EQ(v.at("provider_name").as_string(), "Alpha");
  EXPECT_TRUE(v.at("supports_latest").as_bool());
  // The genres key is left out altogether when a listing has none, rather than sent as an empty
  // list.
  EXPECT_FALSE(v.at("mangas").as_array()[0].as_object().contains("genres"));
  v = f.Get("/api/v1/sources/suwayomi-1/browse?listing=latest&page=2");
  EXPECT_EQ(v.at("listing").as_string(), "latest");
  // The last call in the fake's log belongs to the browse just made: page 2, counted from 0,
  // reaches Suwayomi as page 3.
  EXPECT_EQ(f.fake.Calls().back().variables, R"({"page":3,"source":"1"})");
  // A source that does not exist gives 404, while local exists but cannot be browsed this way and
  // gives 400.
  f.Get("/api/v1/sources/suwayomi-404/browse", 404);
  f.Get("/api/v1/sources/local/browse", 400);

  auto d = f.Get("/api/v1/remote/manga?provider_id=suwayomi-1&remote_manga_id=100");
  EXPECT_EQ(d.at("manga").at("title").as_string(), "One Piece 1");
  EXPECT_EQ(
      json::serialize(d.at("chapters")),
      R"([{"remote_id":"7","name":"Chapitre 1","chapter_number":1},{"remote_id":"8","name":"Bonus","chapter_number":-1}])");
  // Here too the status tells the cases apart: 400 for a missing parameter, 404 for an unknown
  // source. The id "abc" below passes both checks and fails only when the provider is asked, which
  // gives 502.
  f.Get("/api/v1/remote/manga?provider_id=suwayomi-1", 400);
  f.Get("/api/v1/remote/manga?provider_id=x&remote_manga_id=1", 404);
  auto bad = f.c->Get("/api/v1/remote/manga?provider_id=suwayomi-1&remote_manga_id=abc");
  EXPECT_EQ(bad.status, 502);
  EXPECT_NE(bad.body.find("La source n'a pas pu fournir ce manga"), std::string::npos);
}

TEST(SourceEndpoints, TheCoverProxyOnlyPassesRasterImagesFromSuwayomi) {
  Fixture f;
  const std::string png = source::EncodeSolidPNG(4, 4, 1, 2, 3, 255);
  f.fake.SetFile("/c.png", "image/png", png);
  // An SVG can carry script, so it must be refused although its type starts with "image/".
  f.fake.SetFile("/c.svg", "image/svg+xml", "<svg xmlns='http://www.w3.org/2000/svg'><script>alert(1)</script></svg>");
  f.fake.SetFile("/c.html", "text/html", "<html></html>");
  // This file claims to be a PNG but is 17 MiB long, so it is its size that is put to the test.
  f.fake.SetFile("/huge.png", "image/png", std::string(17 * 1024 * 1024, 'x'));
  auto proxied = [&](const std::string& u) { return f.c->Get("/api/v1/remote/cover?u=" + u); };
  auto ok = proxied(f.fake.BaseURL() + "/c.png");
  ASSERT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, png);
  EXPECT_EQ(ok.Header("Content-Type"), "image/png");
  // "private" keeps shared caches from storing the cover, and 86400 seconds let the reader's
  // browser reuse it for one day.
  EXPECT_EQ(ok.Header("Cache-Control"), "private, max-age=86400");
  EXPECT_EQ(ok.Header("X-Content-Type-Options"), "nosniff");

  struct Case {
    std::string u;
    long status;
    std::string code;
  };
  // The two statuses separate the reasons: 400 means the address itself is not accepted, 502 means
  // the address was fine but what Suwayomi returned was not.
  const Case cases[] = {
      {"http://example.com/c.png", 400, "invalid_url"},
      {"https://127.0.0.1:" + std::to_string(f.fake.Port()) + "/c.png", 400, "invalid_url"},  // other scheme
      {"", 400, "invalid_url"},
      {f.fake.BaseURL() + "/c.svg", 502, "upstream_error"},
      {f.fake.BaseURL() + "/c.html", 502, "upstream_error"},
      {f.fake.BaseURL() + "/missing.png", 502, "upstream_error"},
      {f.fake.BaseURL() + "/huge.png", 502, "upstream_error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.u);
    auto r = proxied(c.u);
    EXPECT_EQ(r.status, c.status);
    EXPECT_NE(r.body.find("\"" + c.code + "\""), std::string::npos) << r.body;
  }
}

TEST(SourceEndpoints, ExtensionsAndSourceStates) {
  Fixture f;
  // The extension brings source 4 with it, which appears only after the install below.
  f.fake.AddExtension(
      {.pkg_name = "ext.delta", .name = "Delta", .lang = "fr", .sources = {{"4", "Delta", "fr", "SAFE"}}});
  // Already installed, but its source is English and the default languages are "all" and "fr". It
  // serves to show the language filter in the list and in the source states.
  f.fake.AddExtension({.pkg_name = "ext.en",
                       .name = "English",
                       .lang = "en",
                       .is_installed = true,
                       .sources = {{"5", "Eng", "en", "SAFE"}}});
  auto list = f.Get("/api/v1/suwayomi/extensions");
  // The languages on offer are gathered before the language filter is applied, so "en" is listed
  // although no English extension is shown.
  EXPECT_EQ(json::serialize(list.at("available_languages")), R"(["en","fr"])");
  ASSERT_EQ(list.at("extensions").as_array().size(), 1u);  // English filtered by language
  EXPECT_EQ(
      json::serialize(list.at("extensions").as_array()[0]),
      R"({"pkg_name":"ext.delta","name":"Delta","lang":"fr","version_name":"1.4.1","icon_url":"","is_nsfw":false,"is_installed":false,"is_obsolete":false,"has_update":false})");

  EXPECT_EQ(f.Send("POST", "/api/v1/suwayomi/extensions/ext.delta/install").status, 204);
  // The new source takes part in the next search without a restart, and it leaves again just as
  // directly after the uninstall. The query matches no title, but each source asked still has its
  // block.
  EXPECT_EQ(f.blockIDs(f.Get("/api/v1/search?q=zzz")),  // Delta sorts before Gamma
            (Ids{"local", "suwayomi-1", "suwayomi-2", "suwayomi-4", "suwayomi-3"}));
  EXPECT_EQ(f.Send("POST", "/api/v1/suwayomi/extensions/ext.delta/uninstall").status, 204);
  EXPECT_EQ(f.blockIDs(f.Get("/api/v1/search?q=zzz")), (Ids{"local", "suwayomi-1", "suwayomi-2", "suwayomi-3"}));
  // The encoded name decodes to nope"}, which would break the message if it were pasted into the
  // query text.
  auto failed = f.Send("POST", "/api/v1/suwayomi/extensions/nope%22%7D/install");
  EXPECT_EQ(failed.status, 502);
  EXPECT_NE(failed.body.find("L'ajout a échoué : suwayomi graphql error: Extension not found: nope\\\"}"),
            std::string::npos)
      << failed.body;
  EXPECT_EQ(f.fake.Refused(), 0u);  // the odd package name stayed a variable

  // Why each source is or is not asked.
  ASSERT_EQ(f.Send("PUT", "/api/v1/sources/hidden", R"({"hidden":["suwayomi-2"]})").status, 204);
  auto states = f.Get("/api/v1/sources/state");
  // Collecting into a map makes the check independent of the order of the answer, yet a missing or
  // extra source still fails. Local is not listed, and source 4 went away with its extension.
  std::map<std::string, std::string> byID;
  for (const auto& s : states.at("sources").as_array())
    byID[std::string(s.at("provider_id").as_string())] = std::string(s.at("state").as_string());
  EXPECT_EQ(byID, (std::map<std::string, std::string>{{"suwayomi-1", "active"},
                                                      {"suwayomi-2", "hidden"},
                                                      {"suwayomi-3", "active"},
                                                      {"suwayomi-5", "language_filtered"},
                                                      {"suwayomi-9", "adult_filtered"}}));
  auto status = f.Get("/api/v1/suwayomi/status");
  EXPECT_EQ(json::serialize(status),
            R"({"reachable":true,"managed":false,"version":"v2.3.2243","installed":false,"provisioning":false})");
}

}  // namespace
}  // namespace korvel::testing
