// The breaker's memory in the settings table: restored at start, saved after
// every change, on a real SQLite file and through a run of the real server.
#include <gtest/gtest.h>

#include "database/database.hpp"
#include "database/time.hpp"
#include "repository/settings_repository.hpp"
#include "source/breaker_settings.hpp"
#include "support/fresh_db.hpp"
#include "support/server_process.hpp"
#include "util/log.hpp"

namespace korvel::source {
namespace {

using namespace std::chrono_literals;
using repository::settings::kBreakerState;

// Members are built in the order they are declared: the repository needs the open database of `f`,
// and the logger needs the sink. The fake clock moves only when told to, so two breakers built on
// it compute the same retry times and their exports can be compared as text.
struct BreakerSettingsTest : ::testing::Test {
  testing::FreshDb f;
  std::shared_ptr<repository::SettingsRepository> settings = std::make_shared<repository::SettingsRepository>(f.db);
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  std::shared_ptr<util::Logger> log = std::make_shared<util::Logger>(sink);
  std::shared_ptr<util::FakeClock> clock =
      std::make_shared<util::FakeClock>(*database::ParseTime("2026-01-31T18:04:05.123Z"));
  util::Context ctx;

  // The default "<absent>" tells a missing row from a stored empty string, which one of the tests
  // saves on purpose. A failed read is reported without ending the test and gives "".
  std::string stored() {
    auto v = settings->GetString(ctx, kBreakerState, "<absent>");
    EXPECT_TRUE(v) << v.error().message;
    return v ? *v : "";
  }
};

// What one run records, the next run starts with.
TEST_F(BreakerSettingsTest, SavedAfterEveryChangeAndRestoredByTheNextStart) {
  auto first = std::make_shared<Breaker>(clock);
  RestoreBreaker(ctx, settings, first, log);
  EXPECT_TRUE(first->Snapshot().empty());
  EXPECT_EQ(stored(), "<absent>") << "restoring writes nothing";

  // Three failures put the provider to sleep, so the saved text also carries a retry time.
  for (int i = 0; i < 3; ++i) first->RecordFailure("suwayomi-1", "la source n'a pas répondu");
  EXPECT_EQ(stored(), first->ExportJSON());
  // One failure leaves this provider awake with a count of 1; such an entry must be saved too, not
  // only the sleeping ones.
  first->RecordFailure("suwayomi-2", "la source répond mais ne renvoie aucun titre");
  EXPECT_EQ(stored(), first->ExportJSON());
  const std::string saved = stored();

  auto second = std::make_shared<Breaker>(clock);
  // From here the second breaker also writes to the same row. The first one must record nothing
  // more, or its save would overwrite the second's.
  RestoreBreaker(ctx, settings, second, log);
  EXPECT_EQ(second->ExportJSON(), saved);
  EXPECT_TRUE(second->ShouldSkip("suwayomi-1"));
  auto s = second->State("suwayomi-2");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->failures, 1);
  EXPECT_EQ(s->reason, "la source répond mais ne renvoie aucun titre");

  // Waking removes the entry, and the save has to drop it from the row, or the next start would
  // put the provider back to sleep.
  second->Wake("suwayomi-1");
  EXPECT_EQ(stored(), second->ExportJSON());
  EXPECT_EQ(stored().find("suwayomi-1"), std::string::npos);
  // With its last entry gone the breaker saves an empty object; the row itself stays.
  second->RecordSuccess("suwayomi-2");
  EXPECT_EQ(stored(), "{}");
  EXPECT_FALSE(sink->Contains("breaker_state_persist_failed"));
}

// An unreadable or empty saved value starts the breaker clean and stays as
// it is until the first change replaces it.
TEST_F(BreakerSettingsTest, UnreadableSavedStateStartsClean) {
  // The three texts are an empty value, text that is not JSON, and valid JSON whose count has the
  // wrong type. Each round overwrites what the previous round's breaker saved.
  for (std::string junk : {"", "pas du JSON", R"({"a":{"Failures":"x"}})"}) {
    SCOPED_TRACE(junk);
    ASSERT_TRUE(settings->SetString(ctx, kBreakerState, junk));
    auto b = std::make_shared<Breaker>(clock);
    RestoreBreaker(ctx, settings, b, log);
    EXPECT_TRUE(b->Snapshot().empty());
    EXPECT_EQ(stored(), junk);
    b->RecordFailure("a", "r");
    EXPECT_EQ(stored(), b->ExportJSON());
  }
}

TEST_F(BreakerSettingsTest, FailedSaveIsLoggedAndTheBreakerCarriesOn) {
  auto b = std::make_shared<Breaker>(clock);
  RestoreBreaker(ctx, settings, b, log);
  // Closing only after the restore lets the read succeed and the save callback be set, so that the
  // save is the one step that fails.
  f.db->Close();
  b->RecordFailure("a", "r");
  EXPECT_TRUE(sink->Contains("breaker_state_persist_failed")) << ::testing::PrintToString(sink->Lines());
  EXPECT_TRUE(sink->Contains("error=")) << ::testing::PrintToString(sink->Lines());
  ASSERT_TRUE(b->State("a"));
  EXPECT_EQ(b->State("a")->failures, 1);
}

// The real server reads the saved state at start and leaves it in place when
// nothing changes; unreadable text does not stop it from starting.
TEST(BreakerSettingsProcess, SavedStateSurvivesARunOfTheServer) {
  const std::string valid =
      R"({"suwayomi-7":{"Failures":3,"Asleep":true,"RetryAt":"2030-01-01T00:00:00Z","Reason":"la source n'a pas répondu"}})";
  // One bad entry stands beside a good one. The text must come back unchanged, which shows that
  // the server did not write back a shortened form of it.
  const std::string withJunk =
      R"({"bad":"junk","suwayomi-7":{"Failures":3,"Asleep":true,"RetryAt":"2030-01-01T00:00:00Z","Reason":"r"}})";
  for (const auto& text : {valid, withJunk}) {
    SCOPED_TRACE(text);
    testing::FreshDb f;
    util::Context ctx;
    ASSERT_TRUE(repository::SettingsRepository(f.db).SetString(ctx, kBreakerState, text));
    // The handle is closed before the server process opens the same data directory, and the file
    // is opened anew once the server has stopped.
    f.db->Close();

    testing::ServerProcess::Options o;
    o.data_dir = f.dir.Path().string();
    testing::ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Failure();
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_EQ(srv.Stdout().find("breaker_state"), std::string::npos) << srv.Stdout();

    auto db = database::Open(f.path);
    ASSERT_TRUE(db) << db.error().message;
    // The result is checked only after the close, because a failed ASSERT leaves the function at
    // once and would skip it.
    auto after = repository::SettingsRepository(*db).GetString(ctx, kBreakerState, "<absent>");
    (*db)->Close();
    ASSERT_TRUE(after) << after.error().message;
    EXPECT_EQ(*after, text);
  }
}

}  // namespace
}  // namespace korvel::source
