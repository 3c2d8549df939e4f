// The restore manager without a server: staging and validation of uploads,
// confirmations that cannot start anything, the report left by a helper, and
// snapshots taken while writes go on.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "database/database.hpp"
#include "database/snapshot.hpp"
#include "http/multipart.hpp"
#include "restore/manager.hpp"
#include "restore_support.hpp"
#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

// The set keeps the versions sorted, which lets the first test read the newest one with rbegin().
std::set<std::string> known() {
  auto v = database::MigrationVersions();
  return {v.begin(), v.end()};
}

// The lambda copies the pointer, not the flag, so the caller's bool must outlive the manager. With
// the default null, cancel_self does nothing.
restore::ManagerOptions options(FreshDb& f, bool* cancelled = nullptr) {
  restore::ManagerOptions o;
  o.data_dir = f.dir.Str();
  o.db_path = f.path;
  o.live_db = f.db;
  o.known_versions = known();
  o.cancel_self = [cancelled] {
    if (cancelled) *cancelled = true;
  };
  // Never start a real helper from these tests.
  o.relaunch = [] { return Result<restore::Relaunch>(Errorf("no helper in this test")); };
  return o;
}

// Returns the snapshot's bytes, ready to be fed to Inspect as an upload; the file itself stays in
// the data folder under the given name.
std::string snapshotOf(FreshDb& f, const std::string& name) {
  const std::string path = (f.dir / name).string();
  EXPECT_TRUE(database::SnapshotInto(*f.db, path));
  return ReadFile(path);
}

TEST(RestoreManager, StagesPrivatelyAndForgetsCancelledUploads) {
  FreshDb f;
  bool cancelled = false;
  restore::Manager m(options(f, &cancelled));
  const std::string backup = snapshotOf(f, "b.db");
  http::StringBodyReader body(backup);
  auto ins = m.Inspect(body);
  ASSERT_TRUE(ins) << ins.error().message;
  // The staged file is named after the id that Inspect returns, and the same id is what Cancel and
  // Confirm take.
  const fs::path staged = f.dir / "restore-staging" / (ins->id + ".db");
  struct stat st {};
  ASSERT_EQ(::stat(staged.c_str(), &st), 0);
  // The mask drops the file type bits of st_mode, leaving the permissions: read and write for the
  // owner only. The folder below also needs the execute bit to be entered, hence 0700.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((f.dir / "restore-staging").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(ins->current_version, *known().rbegin());
  // The backup comes from a database that was just migrated, so its schema is the current one.
  EXPECT_EQ(ins->schema_version, ins->current_version);

  // Two uploads never share a name.
  http::StringBodyReader body2(backup);
  auto ins2 = m.Inspect(body2);
  ASSERT_TRUE(ins2);
  EXPECT_NE(ins->id, ins2->id);

  m.Cancel(ins->id);
  EXPECT_FALSE(fs::exists(staged));
  auto c = m.Confirm(ins->id);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message, "restauration inconnue ou expirée");
  // Refusing an unknown id must not stop the server: cancel_self would have set this flag.
  EXPECT_FALSE(cancelled);
}

TEST(RestoreManager, AFailedStartLeavesTheUploadConfirmableAndTheServerRunning) {
  FreshDb f;
  bool cancelled = false;
  restore::Manager m(options(f, &cancelled));
  const std::string backup = snapshotOf(f, "b.db");
  http::StringBodyReader body(backup);
  auto ins = m.Inspect(body);
  ASSERT_TRUE(ins);
  // The second round proves that the failed start kept the upload: a forgotten id would give
  // "restauration inconnue ou expirée" instead of the helper's error.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = m.Confirm(ins->id);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message, "no helper in this test");
  }
  EXPECT_FALSE(cancelled);
  // The safety snapshot was written each time before the helper was asked
  // for, under a name of its own even within one second.
  int safety = 0;
  // starts_with adds 0 or 1 per file, so two attempts must give 2; a reused name would leave only
  // 1.
  for (const auto& e : fs::directory_iterator(f.dir / "backups"))
    safety += e.path().filename().string().starts_with("avant-restauration-");
  EXPECT_EQ(safety, 2);
}

// The reader delivers up to 100 bytes and then fails, so the error arrives after the upload has
// begun. It must come back as Invalid, with no partial file kept.
TEST(RestoreManager, ABodyThatBreaksOffIsNotABackup) {
  FreshDb f;
  restore::Manager m(options(f));
  struct Broken : http::BodyReader {
    int calls = 0;
    Result<size_t> Read(char* buf, size_t n) override {
      if (calls++ == 0) {
        // Capped at n, because the buffer may be shorter than 100 bytes.
        std::fill(buf, buf + std::min<size_t>(n, 100), 'x');
        return std::min<size_t>(n, 100);
      }
      return Errorf("body too large");
    }
  } body;
  auto ins = m.Inspect(body);
  ASSERT_FALSE(ins);
  EXPECT_TRUE(ins.error().Is(ErrorKind::Invalid));
  // is_empty throws on a missing path, so the staging folder itself must still exist here.
  EXPECT_TRUE(fs::is_empty(f.dir / "restore-staging"));
}

// Each case lays down the files a helper would leave, then builds a manager, lets
// VerifyAfterRestart read them and takes the outcome. The order matters: the files must exist
// before the manager does.
TEST(RestoreManager, ReportsWhatTheHelperLeftOnce) {
  struct Case {
    const char* name;
    std::string marker;   // content of restore-done, or none
    std::string failure;  // content of the failure record, or none
    bool restored;
    std::string error_part;
  };
  // A failure record holds the reason on its first line and the rollback result on the second.
  // With rollback=ok the report says that nothing changed; with rollback=failed it must mention
  // korvel.db.remplacee.
  const Case cases[] = {
      {"nothing happened", "", "", false, ""},
      {"swapped", "-", "", true, ""},
      {"failed, original back", "", "impossible de mettre de côté la base actuelle\nrollback=ok\n", false,
       "la restauration a échoué (impossible de mettre de côté la base actuelle) — la base d'origine est restée en "
       "place, rien n'a changé"},
      {"failed, original not back", "", "impossible de mettre la sauvegarde en place\nrollback=failed\n", false,
       "korvel.db.remplacee"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    FreshDb f;
    // The marker is written empty whatever the table says: "-" only means that the file exists.
    if (!tc.marker.empty()) f.dir.Write("restore-done", "");
    if (!tc.failure.empty()) f.dir.Write("restore-staging/restore-failed", tc.failure);
    restore::Manager m(options(f));
    m.VerifyAfterRestart(*f.db);
    auto out = m.ConsumeOutcome();
    // Either file calls for a report; the first case has neither and expects no outcome.
    const bool expectReport = !tc.marker.empty() || !tc.failure.empty();
    ASSERT_EQ(out.has_value(), expectReport);
    EXPECT_FALSE(m.ConsumeOutcome().has_value()) << "given once";
    EXPECT_FALSE(fs::exists(f.dir / "restore-done"));
    EXPECT_FALSE(fs::exists(f.dir / "restore-staging/restore-failed"));
    // Without an outcome there is nothing to dereference below.
    if (!out) continue;
    EXPECT_EQ(out->restored, tc.restored);
    // Holds for the failed restores too, since the check is made on the sound database passed to
    // VerifyAfterRestart.
    EXPECT_TRUE(out->integrity_ok);
    // An empty part needs an exact comparison, because find("") succeeds at position 0 in any
    // text.
    if (tc.error_part.empty())
      EXPECT_EQ(out->error, "");
    else
      EXPECT_NE(out->error.find(tc.error_part), std::string::npos) << out->error;
  }
}

// A second thread inserts through its own connection while five snapshots are taken through the
// pool; each must open, pass the integrity check and validate as a backup.
TEST(Snapshot, TakenWhileWritesGoOnOpensAndPassesTheIntegrityCheck) {
  FreshDb f;
  std::atomic<bool> stop{false};
  std::atomic<int> written{0};
  std::thread writer([&] {
    OtherConnection w(f.path);
    for (int i = 0; !stop.load(); ++i) {
      w.Exec("INSERT INTO app_settings (key, value) VALUES ('k" + std::to_string(i) + "', '" + std::string(500, 'v') +
             "')");
      written.fetch_add(1);
    }
  });
  while (written.load() < 50) std::this_thread::yield();
  // Below any possible count, so the first snapshot always passes the comparison.
  int previous = -1;
  for (int i = 0; i < 5; ++i) {
    const std::string path = (f.dir / ("snap-" + std::to_string(i) + ".db")).string();
    auto r = database::SnapshotInto(*f.db, path);
    ASSERT_TRUE(r) << r.error().message;
    auto file = database::ReadOnlyFile::Open(path);
    ASSERT_TRUE(file);
    auto check = file->IntegrityCheck();
    ASSERT_TRUE(check);
    EXPECT_EQ(*check, "ok");
    auto inspection = restore::Manager::Validate(path, known());
    EXPECT_TRUE(inspection) << inspection.error().message;
    OtherConnection c(path);
    const int rows = std::stoi(c.Text("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'k%'"));
    EXPECT_GE(rows, previous) << "each snapshot is a later consistent state";
    previous = rows;
  }
  // Must come before join: the writer leaves its loop only on this flag.
  stop = true;
  writer.join();
  // The writer had finished 50 inserts before the first snapshot, so an empty result would mean
  // that the snapshots miss its rows.
  EXPECT_GT(previous, 0);
}

}  // namespace
}  // namespace korvel::testing
