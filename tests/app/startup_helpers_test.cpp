// The two small start-up operations: the source back-fill over a real
// database, and the local session link the application window opens.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>

#include "app/run_server.hpp"
#include "auth/manager.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "source/mock_provider.hpp"
#include "source/registry.hpp"
#include "support/fresh_db.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::app {
namespace {

class Backfill : public ::testing::Test {
 protected:
  // Declared ahead of the repositories because members initialise in declaration order, and each
  // of them is built from f.db.
  testing::FreshDb f;
  util::Context ctx;
  std::shared_ptr<repository::MangaRepository> mangas = std::make_shared<repository::MangaRepository>(f.db);
  std::shared_ptr<repository::DownloadJobRepository> jobs = std::make_shared<repository::DownloadJobRepository>(f.db);
  std::shared_ptr<repository::FollowRepository> follows = std::make_shared<repository::FollowRepository>(f.db);

  // The row's ID is read back from m after Upsert. EXPECT is used because ASSERT cannot appear in
  // a function that returns a value, so a failed insert marks the test failed but still returns.
  int64_t series(const std::string& title) {
    repository::Manga m;
    m.Slug = title;
    m.Title = title;
    m.TitleNormalized = textnorm::Normalize(title);
    EXPECT_TRUE(mangas->Upsert(ctx, m));
    return m.ID;
  }
  // The remote chapter ID derives from the manga's, so "d-old" becomes "d-old-1" and the two
  // Dandadan jobs stay distinct. A failed ASSERT leaves only this helper, not the calling test.
  void download(const std::string& title, const std::string& provider, const std::string& remote,
                const std::string& name, const std::string& status = repository::kJobCompleted) {
    repository::DownloadJob j;
    j.provider_id = provider;
    j.remote_manga_id = remote;
    j.remote_chapter_id = remote + "-1";
    j.manga_title = title;
    j.chapter_name = "1";
    j.source_name = name;
    j.status = status;
    ASSERT_TRUE(jobs->Create(ctx, j));
  }
};

TEST_F(Backfill, FillsFromDownloadsThenFollowsAndKeepsStoredSources) {
  const int64_t fromDownload = series("Dandadan");
  const int64_t sanitized = series("Re-Zero");  // the folder name of "Re:Zero"
  const int64_t fromFollow = series("Followed Only");
  const int64_t kept = series("Already Known");
  const int64_t untouched = series("Nothing Known");
  const int64_t failedOnly = series("Failed Download");

  download("Dandadan", "old-provider", "d-old", "Ancienne source");
  // Creation order matters here: this job must come after the "d-old" one for the expected result
  // to be "d-new".
  download("Dandadan", "suwayomi:42", "d-new", "Nouvelle source");  // the most recent wins
  download("Re:Zero", "suwayomi:7", "rz", "");
  // This series has no other job and no follow, so a failed download alone must leave it without a
  // source.
  download("Failed Download", "suwayomi:7", "fd", "X", repository::kJobFailed);
  ASSERT_TRUE(follows->Follow(ctx, fromFollow, "mock", "f-1"));
  ASSERT_TRUE(follows->Follow(ctx, fromDownload, "mock", "ignored"));  // downloads come first
  // The source is stored before the back-fill runs, and the completed job below names another
  // provider: the stored values must survive it.
  ASSERT_TRUE(mangas->SetSource(ctx, kept, "keep", "k-1", "Gardée", "fr"));
  download("Already Known", "other", "o-1", "Autre");

  auto registry = source::NewRegistry();
  // Only the mock provider is registered, so the follow's name and language can be looked up,
  // while the suwayomi rows are expected with an empty language.
  registry->Register(source::NewMockProvider("http://127.0.0.1:1"));
  auto sink = std::make_shared<util::MemorySink>();
  auto log = std::make_shared<util::Logger>(sink);

  backfillMangaSources(ctx, log, mangas, jobs, follows, registry);

  auto got = mangas->MangaSources(ctx).value();
  auto mock = registry->Get("mock");
  struct Want {
    int64_t id;
    repository::MangaSourceInfo src;
  } wants[] = {
      {fromDownload, {"suwayomi:42", "d-new", "Nouvelle source", ""}},
      {sanitized, {"suwayomi:7", "rz", "", ""}},  // no name, and the registry does not know it
      {fromFollow, {"mock", "f-1", mock->Name(), mock->Language()}},
      {kept, {"keep", "k-1", "Gardée", "fr"}},
  };
  for (const auto& w : wants) {
    SCOPED_TRACE(w.id);
    // Checked first because operator[] on a missing ID would insert an empty entry and blur the
    // comparisons below.
    ASSERT_TRUE(got.count(w.id));
    EXPECT_EQ(got[w.id].ProviderID, w.src.ProviderID);
    EXPECT_EQ(got[w.id].RemoteID, w.src.RemoteID);
    EXPECT_EQ(got[w.id].Name, w.src.Name);
    EXPECT_EQ(got[w.id].Language, w.src.Language);
  }
  EXPECT_FALSE(got.count(untouched));
  EXPECT_FALSE(got.count(failedOnly));
  EXPECT_TRUE(sink->Contains("manga_sources_backfilled"));
  // The three are Dandadan, Re-Zero and Followed Only; the series that already had a source is not
  // counted.
  EXPECT_TRUE(sink->Contains("count=3"));

  // A second pass finds nothing left to fill and says nothing.
  auto quiet = std::make_shared<util::MemorySink>();
  backfillMangaSources(ctx, std::make_shared<util::Logger>(quiet), mangas, jobs, follows, registry);
  EXPECT_FALSE(quiet->Contains("manga_sources_backfilled"));
}

TEST_F(Backfill, ClosedDatabaseStopsSilently) {
  series("Dandadan");
  download("Dandadan", "suwayomi:42", "d", "S");
  // Closed only after a series and a matching job exist, so the silence is not due to having
  // nothing to fill.
  f.db->Close();
  auto sink = std::make_shared<util::MemorySink>();
  backfillMangaSources(ctx, std::make_shared<util::Logger>(sink), mangas, jobs, follows, nullptr);
  EXPECT_TRUE(sink->Lines().empty());
}

TEST(LocalSessionURL, BareAddressOrOneTimePairingLink) {
  setenv("KORVEL_PORT", "18787", 1);
  // Two ways of having no manager: no callback at all, then a callback that returns a null
  // pointer. Both give the bare address.
  EXPECT_EQ(localSessionURL(nullptr), "http://127.0.0.1:18787");
  EXPECT_EQ(localSessionURL([] { return std::shared_ptr<auth::Manager>(); }), "http://127.0.0.1:18787");

  testing::FreshDb f;
  auto manager = std::make_shared<auth::Manager>(
      repository::SessionRepository(f.db), repository::DeviceRepository(f.db), repository::PairingRepository(f.db));
  const std::string url = localSessionURL([&] { return manager; });
  const std::string prefix = "http://127.0.0.1:18787/pair?t=";
  ASSERT_EQ(url.rfind(prefix, 0), 0u) << url;
  ASSERT_TRUE(url.ends_with("&auto=1")) << url;
  // The 7 is the length of "&auto=1". With the 30-character prefix, an 80-character URL leaves 80
  // - 30 - 7 = 43 for the token. The two assertions above make this slice valid.
  const std::string token = url.substr(prefix.size(), url.size() - prefix.size() - 7);
  // The link pairs once.
  util::Context ctx;
  EXPECT_TRUE(manager->Pair(ctx, token, "Fenêtre"));
  EXPECT_FALSE(manager->Pair(ctx, token, "Fenêtre"));

  // A manager whose database is gone gives the bare address.
  f.db->Close();
  // The callback still returns a non-null manager, so this fallback is reached differently from
  // the two at the top.
  EXPECT_EQ(localSessionURL([&] { return manager; }), "http://127.0.0.1:18787");
  unsetenv("KORVEL_PORT");
}

}  // namespace
}  // namespace korvel::app
