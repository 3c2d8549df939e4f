// Backups through the real binary: the download from the web reader, and the
// backup command, which must work while a server serves the same data folder.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "restore_support.hpp"
#include "support/fresh_db.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;

bool soundKorvelFile(const fs::path& p) {
  OtherConnection c(p.string());
  return c.Text("PRAGMA integrity_check") == "ok" && !c.Text("SELECT COUNT(*) FROM schema_migrations").empty();
}

TEST(Backup, DownloadAndCommandWhileServing) {
  TempDir lib, out;
  WriteSeries(lib.Path(), "Une Serie", 1);
  ServerProcess::Options o;
  o.env["KORVEL_LIBRARY_DIR"] = lib.Str();
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto c = PairFirstClient(srv.BaseURL());

  // The download: a fresh snapshot with its name, and nothing left behind.
  auto r = c.Get("/api/v1/backup");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.Header("Content-Type"), "application/octet-stream");
  const std::string disposition = r.Header("Content-Disposition");
  EXPECT_TRUE(disposition.starts_with("attachment; filename=\"korvel-")) << disposition;
  EXPECT_TRUE(disposition.ends_with(".db\"")) << disposition;
  EXPECT_EQ(r.Header("Content-Length"), std::to_string(r.body.size()));
  const fs::path downloaded = out / "downloaded.db";
  std::ofstream(downloaded, std::ios::binary) << r.body;
  EXPECT_TRUE(soundKorvelFile(downloaded));
  for (const auto& e : fs::directory_iterator(srv.DataDir()))
    EXPECT_FALSE(e.path().filename().string().starts_with("backup-tmp-")) << e.path();

  const std::map<std::string, std::optional<std::string>> env = {{"KORVEL_DATA_DIR", srv.DataDir()}};
  // The command, with the server holding the folder's lock.
  const fs::path target = out / "cmd.db";
  auto cmd = RunKorvel({"backup", target.string()}, env);
  EXPECT_EQ(cmd.status, 0) << cmd.err;
  EXPECT_TRUE(cmd.out.starts_with("Backup written to " + target.string() + " (")) << cmd.out;
  EXPECT_TRUE(cmd.out.ends_with(" MB)\n")) << cmd.out;
  EXPECT_TRUE(soundKorvelFile(target));

  // Without a path: into backups/ of the data folder.
  auto def = RunKorvel({"backup"}, env);
  EXPECT_EQ(def.status, 0) << def.err;
  EXPECT_NE(def.out.find(srv.DataDir() + "/backups/korvel-"), std::string::npos) << def.out;

  // An existing target is never overwritten.
  const std::string before = ReadFile(target);
  auto again = RunKorvel({"backup", target.string()}, env);
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "error: " + target.string() + " already exists — pick a different path\n");
  EXPECT_EQ(ReadFile(target), before);

  // The server was not disturbed.
  EXPECT_EQ(c.Get("/api/v1/mangas").status, 200);
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(Backup, CommandWithoutADatabaseSaysSoOnOneLine) {
  TempDir data;
  auto r = RunKorvel({"backup"}, {{"KORVEL_DATA_DIR", data.Str()}});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("error: no database found at " + data.Str() + "/korvel.db: ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1);
  EXPECT_FALSE(fs::exists(data / "korvel.db"));
}

}  // namespace
}  // namespace korvel::testing
