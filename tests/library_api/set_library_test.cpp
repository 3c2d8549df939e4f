// `korvel set-library` on a data folder where the server never ran, and the
// server that then starts on it.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

using namespace korvel;
namespace fs = std::filesystem;
using korvel::testing::RunKorvel;
using korvel::testing::TempDir;

namespace {

// Returns the first column of the first row. A statement that fails to prepare, a failed step and
// an empty result all give -1, which no COUNT can equal.
int64_t scalar(database::Db& db, const char* sql) {
  auto c = db.Acquire();
  auto st = c.Prepare(sql);
  if (!st) return -1;
  auto row = st->Step();
  // Step has two answers to check: whether it succeeded, then whether it stands on a row. A column
  // may be read only when both hold.
  return row && *row ? st->Int(0) : -1;
}

// Like scalar, but puts the database's error message into the returned text, so a failed
// comparison prints the cause.
std::string text(database::Db& db, const char* sql) {
  auto c = db.Acquire();
  auto st = c.Prepare(sql);
  if (!st) return "<" + st.error().message + ">";
  auto row = st->Step();
  return row && *row ? st->Text(0) : "<no row>";
}

}  // namespace

TEST(SetLibrary, CreatesAndMigratesTheDatabaseThenStoresTheFolder) {
  TempDir tmp;
  const fs::path dataDir = tmp / "never" / "ran";  // not even created yet
  const fs::path lib = tmp / "Mangas à lire";
  // The argument has a detour through x/.., where x does not exist, and a trailing slash. The
  // output and the stored value must both be the plain path in lib.
  auto r = RunKorvel({"set-library", (tmp / "x" / ".." / "Mangas à lire" / "").string()},
                     {{"KORVEL_DATA_DIR", dataDir.string()}});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Dossier de bibliothèque: " + lib.string() + "\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(lib));

  {
    // Opened in a block of its own and closed at its end, so the test holds no connection when the
    // server starts on the same file.
    auto db = database::Open((dataDir / "korvel.db").string());
    ASSERT_TRUE(db) << db.error().message;
    EXPECT_EQ(scalar(**db, "SELECT COUNT(*) FROM schema_migrations"),
              static_cast<int64_t>(database::MigrationVersions().size()));
    EXPECT_EQ(text(**db, "SELECT value FROM app_settings WHERE key = 'library_dir'"), lib.string());
    (*db)->Close();
  }

  // The server started afterwards uses it and reports it as chosen.
  korvel::testing::ServerProcess::Options o;
  o.data_dir = dataDir.string();
  korvel::testing::ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto c = korvel::testing::PairFirstClient(srv.BaseURL());
  auto got = c.Get("/api/v1/library/settings");
  ASSERT_EQ(got.status, 200) << got.body;
  EXPECT_EQ(boost::json::parse(got.body), (boost::json::object{{"path", lib.string()}, {"is_default", false}}));
  EXPECT_EQ(srv.Stop(), 0);
}

TEST(SetLibrary, MissingArgumentIsAUsageError) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"set-library"}, {"set-library", ""}}) {
    // The argument count, 1 or 2, tells the two cases apart in a failure.
    SCOPED_TRACE(args.size());
    auto r = RunKorvel(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: usage: korvel set-library <dossier>\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST(SetLibrary, FolderThatCannotBeCreated) {
  TempDir tmp;
  // A regular file as parent makes creation fail whatever rights the test runs with.
  const auto file = tmp.Write("plain-file", "x");
  auto r = RunKorvel({"set-library", (file / "lib").string()});
  EXPECT_EQ(r.status, 1);
  // Only the start is compared, because the reason after the colon varies. The newline count then
  // holds the message to one line.
  EXPECT_TRUE(r.err.starts_with("error: impossible de créer " + (file / "lib").string() + ": ")) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}
