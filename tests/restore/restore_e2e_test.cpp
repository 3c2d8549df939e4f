// Restores through the real korvel binary: the checks of an uploaded file,
// and whole restores — confirmation, the server ending, the helper swapping
// the files and starting the server again, the report given once — including
// swaps that fail part-way and must leave the original database untouched.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <thread>

#include "restore_support.hpp"
#include "support/fresh_db.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using namespace std::chrono_literals;

json::object parse(const HttpResponse& r) {
  auto v = json::parse(r.body);
  return v.is_object() ? v.as_object() : json::object{};
}

std::string errorMessage(const HttpResponse& r) {
  auto o = parse(r);
  if (auto* e = o.if_contains("error"); e && e->is_object())
    if (auto* m = e->as_object().if_contains("message"); m && m->is_string()) return std::string(m->as_string());
  return {};
}

int64_t mangaCount(HttpClient& c) {
  auto r = c.Get("/api/v1/mangas");
  if (r.status != 200) return -1;
  return static_cast<int64_t>(parse(r)["mangas"].as_array().size());
}

bool waitForMangas(HttpClient& c, int64_t n) {
  for (int i = 0; i < 200; ++i) {
    if (mangaCount(c) == n) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

std::vector<std::string> stagingFiles(const fs::path& dataDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dataDir / "restore-staging", ec)) out.push_back(e.path().filename());
  return out;
}

ServerProcess::Options withLibrary(const fs::path& lib) {
  ServerProcess::Options o;
  o.env["KORVEL_LIBRARY_DIR"] = lib.string();
  return o;
}

TEST(RestoreUpload, RefusesWhatIsNotAKorvelBackupAndKeepsNothing) {
  TempDir files;
  // Another application's database: no migrations table.
  const fs::path other = files / "other.db";
  std::ofstream(other).close();
  {
    OtherConnection c(other.string());
    c.Exec("CREATE TABLE notes (id INTEGER PRIMARY KEY, body TEXT)");
  }
  // A Korvel database from a newer version.
  const fs::path newer = files / "newer.db";
  WriteOlderDatabase(newer, MigrationCount());
  {
    OtherConnection c(newer.string());
    c.Exec("INSERT INTO schema_migrations (version) VALUES ('999_from_the_future.sql')");
  }
  // Migrations recorded but no series table.
  const fs::path noMangas = files / "no-mangas.db";
  std::ofstream(noMangas).close();
  {
    OtherConnection c(noMangas.string());
    c.Exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY)");
    c.Exec("INSERT INTO schema_migrations VALUES ('001_initial.sql')");
  }
  struct Case {
    const char* name;
    std::string content;
    long status;
    std::string code, message;
  };
  const Case cases[] = {
      {"not sqlite", std::string(8192, 'x'), 400, "invalid_backup",
       "cette sauvegarde est endommagée (contrôle d'intégrité : )"},
      {"other application", ReadFile(other), 400, "invalid_backup",
       "ce fichier n'est pas une base Korvel (pas de table des migrations)"},
      {"newer version", ReadFile(newer), 400, "invalid_backup",
       "cette sauvegarde vient d'une version PLUS RÉCENTE de Korvel (migration inconnue : 999_from_the_future.sql) — "
       "mets l'application à jour d'abord"},
      {"no series table", ReadFile(noMangas), 400, "invalid_backup",
       "ce fichier n'est pas une base Korvel (pas de table des mangas)"},
  };
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto c = PairFirstClient(srv.BaseURL());
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = UploadBackup(c, tc.content);
    EXPECT_EQ(r.status, tc.status) << r.body;
    EXPECT_EQ(parse(r)["error"].as_object()["code"].as_string(), tc.code) << r.body;
    EXPECT_EQ(errorMessage(r), tc.message);
    EXPECT_TRUE(stagingFiles(srv.DataDir()).empty());
  }
  // A form without the backup field, or no form at all.
  auto wrongField = UploadBackup(c, ReadFile(other), "file");
  EXPECT_EQ(wrongField.status, 400);
  EXPECT_EQ(errorMessage(wrongField), "Aucun fichier reçu");
  auto notAForm = c.Post("/api/v1/restore", "{}", {{"Origin", srv.BaseURL()}});
  EXPECT_EQ(notAForm.status, 400);
  EXPECT_EQ(errorMessage(notAForm), "Aucun fichier reçu");

  // An older backup is accepted, its summary names its schema; cancelling drops it.
  const fs::path older = files / "older.db";
  WriteOlderDatabase(older, MigrationCount() - 2);
  auto ok = UploadBackup(c, ReadFile(older));
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto ins = parse(ok);
  const std::string id(ins["id"].as_string());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(ins["mangas"].as_int64(), 0);
  EXPECT_NE(ins["schema_version"].as_string(), ins["current_version"].as_string());
  ASSERT_EQ(stagingFiles(srv.DataDir()), std::vector<std::string>{id + ".db"});
  struct stat st {};
  ASSERT_EQ(::stat((srv.DataDir() + "/restore-staging/" + id + ".db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(c.Delete("/api/v1/restore/" + id, {{"Origin", srv.BaseURL()}}).status, 200);
  EXPECT_TRUE(stagingFiles(srv.DataDir()).empty());
  auto confirm = c.Post("/api/v1/restore/" + id + "/confirm", "", {{"Origin", srv.BaseURL()}});
  EXPECT_EQ(confirm.status, 400);
  EXPECT_EQ(errorMessage(confirm), "restauration inconnue ou expirée");
  EXPECT_EQ(parse(c.Get("/api/v1/restore/status"))["restored"].as_bool(), false);
  EXPECT_EQ(srv.Stop(), 0);
}

// What stands in the helper's way, to make a swap fail.
enum class Block { None, AsideName, Marker };

struct RestoreCase {
  const char* name;
  bool olderSchema;  // upload an older-version database instead of the server's own backup
  Block block;
};

class WholeRestore : public ::testing::TestWithParam<RestoreCase> {};

TEST_P(WholeRestore, SwapsOrKeepsTheOriginalAndReportsOnce) {
  const RestoreCase& tc = GetParam();
  TempDir lib;
  WriteSeries(lib.Path(), "Premiere Serie", 2);
  ServerProcess srv(withLibrary(lib.Path()));
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  const fs::path data = srv.DataDir();
  auto c = PairFirstClient(srv.BaseURL());
  ASSERT_TRUE(waitForMangas(c, 1));

  // The backup holds one series and this device's session.
  std::string backup;
  if (tc.olderSchema) {
    WriteOlderDatabase(lib.Path().parent_path() / (lib.Path().filename().string() + "-older.db"), MigrationCount() - 3);
    backup = ReadFile(lib.Path().parent_path() / (lib.Path().filename().string() + "-older.db"));
    fs::remove(lib.Path().parent_path() / (lib.Path().filename().string() + "-older.db"));
  } else {
    auto b = c.Get("/api/v1/backup");
    ASSERT_EQ(b.status, 200);
    backup = b.body;
  }
  // The live database moves on: a second series.
  WriteSeries(lib.Path(), "Deuxieme Serie", 1);
  ASSERT_EQ(c.Post("/api/v1/library/rescan", "", {{"Origin", srv.BaseURL()}}).status, 200);
  ASSERT_TRUE(waitForMangas(c, 2));

  // Rows only in the write-ahead log, held there by a connection of ours:
  // they are lost if the log does not travel with its database.
  std::optional<OtherConnection> holder;
  const std::string dbPath = (data / "korvel.db").string();
  if (tc.block != Block::None) {
    holder.emplace(dbPath);
    holder->Exec("PRAGMA wal_autocheckpoint = 0");
    for (int i = 0; i < 5; ++i)
      holder->Exec("INSERT INTO app_settings (key, value) VALUES ('wal_only_" + std::to_string(i) + "', 'x')");
  }
  if (tc.block == Block::AsideName) fs::create_directories(data / "korvel.db.remplacee" / "occupied");
  if (tc.block == Block::Marker) fs::create_directories(data / "restore-done" / "occupied");

  auto up = UploadBackup(c, backup);
  ASSERT_EQ(up.status, 200) << up.body;
  const std::string id(parse(up)["id"].as_string());

  // Two confirmations of one upload at once: one helper only.
  auto second = std::async(std::launch::async, [&] {
    HttpClient other(srv.BaseURL());
    other.SetCookie("kr_session", *c.Cookie("kr_session"));
    return other.Post("/api/v1/restore/" + id + "/confirm", "", {{"Origin", srv.BaseURL()}});
  });
  auto confirm = c.Post("/api/v1/restore/" + id + "/confirm", "", {{"Origin", srv.BaseURL()}});
  auto confirm2 = second.get();
  const bool firstWon = confirm.status == 200;
  const HttpResponse& winner = firstWon ? confirm : confirm2;
  const HttpResponse& loser = firstWon ? confirm2 : confirm;
  ASSERT_EQ(winner.status, 200) << confirm.body << confirm2.body;
  EXPECT_EQ(winner.body, "{\"restarting\":true}\n");
  if (loser.status != 0) {  // 0: it arrived after the server had stopped listening
    EXPECT_EQ(loser.status, 400);
    EXPECT_EQ(errorMessage(loser), "restauration inconnue ou expirée");
  }

  // The server ends by itself, orderly.
  const pid_t firstPid = srv.Pid();
  auto exited = srv.Wait(30s);
  ASSERT_TRUE(exited.has_value()) << "the server did not stop after the confirmation";
  EXPECT_EQ(*exited, 0);

  // The helper starts it again; this test did not start it, so it stops it.
  DetachedServer restarted(WaitForRestartedServer(data, srv.BaseURL(), firstPid, 60s));
  ASSERT_GT(restarted.Pid(), 0) << ReadFile(data / "korvel-service.log");

  // An older base holds no device yet: this one pairs again.
  std::optional<HttpClient> repaired;
  if (tc.olderSchema) repaired.emplace(PairFirstClient(srv.BaseURL()));
  HttpClient& api = repaired ? *repaired : c;
  auto status = api.Get("/api/v1/restore/status");
  ASSERT_EQ(status.status, 200) << status.body;
  auto out = parse(status);
  if (tc.block == Block::None) {
    EXPECT_EQ(out["restored"].as_bool(), true) << status.body;
    EXPECT_EQ(out["integrity_ok"].as_bool(), true);
    EXPECT_EQ(out["mangas"].as_int64(), tc.olderSchema ? 0 : 1);
    EXPECT_FALSE(out.contains("error")) << status.body;
    EXPECT_FALSE(fs::exists(data / "restore-done"));
    EXPECT_FALSE(fs::exists(data / "korvel.db.remplacee"));
    // The safety copy of what was replaced stays.
    bool safety = false;
    for (const auto& e : fs::directory_iterator(data / "backups"))
      safety |= e.path().filename().string().starts_with("avant-restauration-");
    EXPECT_TRUE(safety);
    if (tc.olderSchema) {
      // Migrated at the start after the swap.
      OtherConnection check(dbPath);
      EXPECT_EQ(check.Text("SELECT COUNT(*) FROM schema_migrations"), std::to_string(MigrationCount()));
    }
  } else {
    EXPECT_EQ(out["restored"].as_bool(), false) << status.body;
    const std::string error(out["error"].as_string());
    EXPECT_NE(error.find("la restauration a échoué"), std::string::npos) << error;
    EXPECT_NE(error.find("rien n'a changé"), std::string::npos) << error;
    EXPECT_EQ(out["integrity_ok"].as_bool(), true);
    EXPECT_EQ(out["mangas"].as_int64(), 2);
    // The original database, with what only its log held.
    EXPECT_EQ(mangaCount(c), 2);
    OtherConnection check(dbPath);
    EXPECT_EQ(check.Text("PRAGMA integrity_check"), "ok");
    EXPECT_EQ(check.Text("SELECT COUNT(*) FROM app_settings WHERE key LIKE 'wal_only_%'"), "5");
    EXPECT_EQ(check.Text("SELECT COUNT(*) FROM mangas"), "2");
    EXPECT_FALSE(fs::is_regular_file(data / "restore-done"));
  }
  // Given once.
  auto again = parse(api.Get("/api/v1/restore/status"));
  EXPECT_EQ(again.size(), 1u);
  EXPECT_EQ(again["restored"].as_bool(), false);
  // The helper's script is gone; its output and the server's went to the log.
  for (const auto& name : stagingFiles(data)) EXPECT_FALSE(name.ends_with(".sh")) << name;
  const std::string log = ReadFile(data / "korvel-service.log");
  EXPECT_NE(log.find(tc.block == Block::None ? "restore_helper swapped" : "restore_helper failed"), std::string::npos)
      << log;
  EXPECT_NE(log.find("server_started"), std::string::npos);
  // The diagnostic report shows that log's tail.
  auto diag = api.Get("/api/v1/diagnostic");
  ASSERT_EQ(diag.status, 200);
  EXPECT_NE(std::string(parse(diag)["content"].as_string()).find("restore_helper"), std::string::npos);

  holder.reset();
  EXPECT_TRUE(restarted.Stop());
}

INSTANTIATE_TEST_SUITE_P(Cases, WholeRestore,
                         ::testing::Values(RestoreCase{"own_backup", false, Block::None},
                                           RestoreCase{"older_schema", true, Block::None},
                                           RestoreCase{"aside_name_taken", false, Block::AsideName},
                                           RestoreCase{"marker_blocked", false, Block::Marker}),
                         [](const auto& p) { return std::string(p.param.name); });

// Under systemd the server stopped for a restore ends with a failure status,
// which the unit's Restart=on-failure answers by starting it again; the
// helper swaps and leaves the start to systemd.
TEST(WholeRestoreUnderSystemd, EndsWithTheRestartStatusAndTheUnitStartsItAgain) {
  ServerProcess::Options o;
  o.env = {{"INVOCATION_ID", "0123456789abcdef"}, {"SYSTEMD_EXEC_PID", std::nullopt}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  const fs::path data = srv.DataDir();
  auto c = PairFirstClient(srv.BaseURL());
  auto b = c.Get("/api/v1/backup");
  ASSERT_EQ(b.status, 200);
  auto up = UploadBackup(c, b.body);
  ASSERT_EQ(up.status, 200) << up.body;
  auto confirm = c.Post("/api/v1/restore/" + std::string(parse(up)["id"].as_string()) + "/confirm", "",
                        {{"Origin", srv.BaseURL()}});
  ASSERT_EQ(confirm.status, 200) << confirm.body;
  auto exited = srv.Wait(30s);
  ASSERT_TRUE(exited.has_value()) << "the server did not stop after the confirmation";
  EXPECT_EQ(*exited, 75);

  // The helper is done once its script has removed itself.
  auto helperDone = [&] {
    for (const auto& f : stagingFiles(data))
      if (f.starts_with("restore-") && f.ends_with(".sh")) return false;
    return fs::exists(data / "restore-done");
  };
  for (int i = 0; i < 1200 && !helperDone(); ++i) std::this_thread::sleep_for(50ms);
  ASSERT_TRUE(helperDone()) << ReadFile(data / "korvel-service.log");
  EXPECT_EQ(LockHolder(data), -1);  // it started no server of its own

  // What systemd does next: the same command again, which reports the restore.
  ServerProcess::Options again = o;
  again.data_dir = data.string();
  ServerProcess restarted(again);
  ASSERT_TRUE(restarted.Start()) << restarted.Failure();
  HttpClient api(restarted.BaseURL());
  api.SetCookie("kr_session", *c.Cookie("kr_session"));
  auto status = api.Get("/api/v1/restore/status");
  ASSERT_EQ(status.status, 200) << status.body;
  EXPECT_EQ(parse(status)["restored"].as_bool(), true) << status.body;
  EXPECT_EQ(restarted.Stop(), 0);
}

}  // namespace
}  // namespace korvel::testing
