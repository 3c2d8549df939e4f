/*
 * Runs the gateway against a fake Suwayomi server and a fresh settings database, and checks which
 * sources end up in the registry. Languages and the adult switch are stored in the settings; once
 * the gateway has connected, changing one also fetches the source list again and adds or removes
 * providers. Before that, a change is only stored, and the first Connect applies it. The extension
 * tests cover the catalogue, its filters, and the refresh after installing or removing an
 * extension.
 */
#include <gtest/gtest.h>

#include "repository/settings_repository.hpp"
#include "source/suwayomi_gateway.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/fresh_db.hpp"

namespace korvel::source {
namespace {

using testing::FakeSuwayomi;

// The order of the members matters, since they are built from top to bottom: the client needs the
// address of the fake, the settings need the database, and the gateway takes them all. They are
// destroyed in reverse, so the gateway goes before the database and the server.
struct GatewayFixture {
  FakeSuwayomi fake;
  testing::FreshDb db;
  std::shared_ptr<repository::SettingsRepository> settings = std::make_shared<repository::SettingsRepository>(db.db);
  std::shared_ptr<Registry> registry = NewRegistry();
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  std::shared_ptr<SuwayomiClient> client =
      std::make_shared<SuwayomiClient>(fake.BaseURL(), std::make_shared<httpclient::Client>());
  SuwayomiGateway gateway{client, registry, settings, std::make_shared<util::Logger>(sink)};

  // Together the four sources exercise both filters: one plain French source, one for all
  // languages with mixed content, one adult, and one in a language outside the defaults.
  GatewayFixture() {
    fake.AddSource({"1", "Français", "fr", "SAFE"});
    fake.AddSource({"2", "Multi", "all", "MIXED"});
    fake.AddSource({"3", "Adulte", "fr", "NSFW"});
    fake.AddSource({"4", "English", "en", "SAFE"});
  }
  util::Context ctx() const { return util::Context::Background(); }
  std::vector<std::string> ids() const {
    std::vector<std::string> out;
    for (const auto& p : registry->List()) out.push_back(p->ID());
    return out;
  }
};

using Ids = std::vector<std::string>;

TEST(SuwayomiGateway, ConnectRegistersTheSourcesTheSettingsAccept) {
  GatewayFixture f;
  ASSERT_TRUE(f.gateway.Connect(f.ctx(), f.ctx()));
  // Default languages "all" and "fr", adult content hidden: the NSFW source
  // stays out, the MIXED one stays in.
  EXPECT_EQ(f.ids(), (Ids{"suwayomi-1", "suwayomi-2"}));
  EXPECT_TRUE(f.sink->Contains("suwayomi_sources_registered count=2 adult_filter_active=true"));
  // Comparing the whole map shows that connecting switches off exactly these two server settings
  // and sends no others.
  EXPECT_EQ(f.fake.SettingsReceived(),
            (std::map<std::string, bool>{{"initialOpenInBrowserEnabled", false}, {"systemTrayEnabled", false}}));

  // The registry carries over from row to row, so the rows also test removal: the last one must
  // drop sources 1 and 3, which the row before had registered. Each row sets both settings, so no
  // stored value leaks into the next.
  struct Case {
    std::string name;
    Ids languages;
    bool adult;
    Ids want;
  };
  const Case cases[] = {
      {"fr only leaves out the \"all\" source", {"fr"}, false, {"suwayomi-1"}},
      {"adult on", {"fr"}, true, {"suwayomi-1", "suwayomi-3"}},
      {"empty list accepts every language", {}, true, {"suwayomi-1", "suwayomi-2", "suwayomi-3", "suwayomi-4"}},
      {"en and all", {"en", "all"}, false, {"suwayomi-2", "suwayomi-4"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(f.gateway.SetEnabledLanguages(f.ctx(), c.languages));
    ASSERT_TRUE(f.gateway.SetShowAdultContent(f.ctx(), c.adult));
    EXPECT_EQ(f.ids(), c.want);  // sources no longer accepted are unregistered
  }
  EXPECT_EQ(f.fake.Refused(), 0u);
}

// The setter must not contact the server yet, hence zero ListSources calls. Connect then reads the
// stored switch and adds source 3, while source 4 stays out because the language defaults are
// untouched.
TEST(SuwayomiGateway, SettingsBeforeTheFirstConnectionAreOnlyStored) {
  GatewayFixture f;
  ASSERT_TRUE(f.gateway.SetShowAdultContent(f.ctx(), true));
  EXPECT_TRUE(f.ids().empty());
  EXPECT_EQ(f.fake.CallCount("ListSources"), 0u);
  EXPECT_TRUE(*f.gateway.ShowAdultContent(f.ctx()));
  ASSERT_TRUE(f.gateway.Connect(f.ctx(), f.ctx()));
  EXPECT_EQ(f.ids(), (Ids{"suwayomi-1", "suwayomi-2", "suwayomi-3"}));
}

// The setter stores the value first and refreshes afterwards, so its error does not mean that the
// setting was lost. The registry must change only once a new list has arrived; clearing it
// beforehand would leave no sources here.
TEST(SuwayomiGateway, AFailedRefreshLeavesTheRegistryAlone) {
  GatewayFixture f;
  ASSERT_TRUE(f.gateway.Connect(f.ctx(), f.ctx()));
  f.fake.SetBehaviour("ListSources", {.errors = {"extension crashed"}});
  auto r = f.gateway.SetShowAdultContent(f.ctx(), true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "suwayomi graphql error: extension crashed");
  EXPECT_EQ(f.ids(), (Ids{"suwayomi-1", "suwayomi-2"}));
  EXPECT_TRUE(*f.gateway.ShowAdultContent(f.ctx()));  // the setting itself was stored
}

// An unreachable server is reported as a state, not as an error, so Status returns a plain value
// and also works without an earlier Connect.
TEST(SuwayomiGateway, Status) {
  GatewayFixture f;
  auto s = f.gateway.Status(f.ctx());
  EXPECT_TRUE(s.reachable);
  EXPECT_EQ(s.version, "v2.3.2243");
  EXPECT_FALSE(s.managed);
  EXPECT_FALSE(s.installed);

  // Nobody at the address, provisioning under way, nothing installed yet.
  SuwayomiGateway away(std::make_shared<SuwayomiClient>("http://127.0.0.1:1", std::make_shared<httpclient::Client>()),
                       f.registry, f.settings, nullptr);
  away.SetProvisioning(true);
  s = away.Status(f.ctx());
  EXPECT_FALSE(s.reachable);
  EXPECT_FALSE(s.installed);
  EXPECT_TRUE(s.provisioning);
  EXPECT_TRUE(s.version.empty());
}

TEST(SuwayomiGateway, ExtensionsFetchTheCatalogueOnceAndFilter) {
  GatewayFixture f;
  f.fake.SetCatalogueNeedsFetch(true);
  f.fake.AddExtension({.pkg_name = "a.fr", .name = "A", .lang = "fr"});
  f.fake.AddExtension({.pkg_name = "b.en", .name = "B", .lang = "en"});
  f.fake.AddExtension({.pkg_name = "c.fr.nsfw", .name = "C", .lang = "fr", .content_warning = "NSFW"});
  f.fake.AddExtension(
      {.pkg_name = "d.all", .name = "D", .lang = "all", .sources = {{"40", "D source", "all", "SAFE"}}});

  // The catalogue starts out empty, so this call adds the extension store and fetches once before
  // it lists. Of the four extensions, b.en falls to the default languages and c.fr.nsfw to the
  // false argument.
  auto list = f.gateway.ListExtensions(f.ctx(), false);
  ASSERT_TRUE(list) << list.error().message;
  EXPECT_EQ(f.fake.StoresAdded(), std::vector<std::string>{std::string(kKeiyoushiIndexURL)});
  EXPECT_EQ(f.fake.CallCount("FetchExtensions"), 1u);
  EXPECT_TRUE(f.sink->Contains("suwayomi_catalogue_fetched extensions=4"));
  Ids names;
  for (const auto& e : list->extensions) names.push_back(e.pkg_name);
  EXPECT_EQ(names, (Ids{"a.fr", "d.all"}));
  // The languages on offer come from the catalogue before filtering: "en" is listed although b.en
  // was dropped, and "fr" appears once for two extensions.
  EXPECT_EQ(list->available_languages, (Ids{"all", "en", "fr"}));

  list = f.gateway.ListExtensions(f.ctx(), true);
  // The vector is reused, so without this the second list would be appended to the first.
  names.clear();
  for (const auto& e : list->extensions) names.push_back(e.pkg_name);
  EXPECT_EQ(names, (Ids{"a.fr", "c.fr.nsfw", "d.all"}));
  EXPECT_EQ(f.fake.CallCount("FetchExtensions"), 1u);  // not empty any more

  // Installing refreshes the sources at once.
  ASSERT_TRUE(f.gateway.Connect(f.ctx(), f.ctx()));
  // The source 40 that comes with this extension is for all languages and not adult, so the
  // default settings accept it and it registers without another Connect.
  ASSERT_TRUE(f.gateway.InstallExtension(f.ctx(), "d.all"));
  EXPECT_NE(f.registry->Get("suwayomi-40"), nullptr);
  ASSERT_TRUE(f.gateway.UninstallExtension(f.ctx(), "d.all"));
  EXPECT_EQ(f.registry->Get("suwayomi-40"), nullptr);
  auto bad = f.gateway.InstallExtension(f.ctx(), "nope");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "suwayomi graphql error: Extension not found: nope");
  EXPECT_EQ(f.fake.Refused(), 0u);
}

}  // namespace
}  // namespace korvel::source
