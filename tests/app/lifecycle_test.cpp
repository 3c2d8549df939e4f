// Start-up and shutdown of the real binary.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <regex>

#include "database/database.hpp"
#include "support/http_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Event names of the log lines, in order.
std::vector<std::string> events(const std::string& out) {
  // The class [a-z_] stops at the first other character, so "msg=server_started addr=..." yields
  // server_started.
  static const std::regex re(R"(msg=([a-z_]+))");
  std::vector<std::string> got;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), re); it != std::sregex_iterator(); ++it)
    got.push_back((*it)[1]);
  return got;
}

// Whether want appears in got in this order (other events may come between).
bool inOrder(const std::vector<std::string>& got, const std::vector<std::string>& want) {
  // i counts the wanted events found so far: want {a, b} against got {a, x, b} takes it through 1,
  // 1, 2, and 2 equals the size of want.
  size_t i = 0;
  for (const auto& e : got)
    if (i < want.size() && e == want[i]) ++i;
  return i == want.size();
}

// Every migration the program carries: a fresh or migrated database has a row for each.
int64_t allMigrations() { return static_cast<int64_t>(database::MigrationVersions().size()); }

// Number of migrations recorded in dbFile. A failed query gives -1, which no expected count
// equals, so the caller's comparison fails.
int64_t migrationRows(const fs::path& dbFile) {
  auto db = database::Db::Open(dbFile.string());
  EXPECT_TRUE(db);
  auto c = (*db)->Acquire();
  auto n = c.QueryInt("SELECT COUNT(*) FROM schema_migrations");
  int64_t v = n ? *n : -1;
  (*db)->Close();
  return v;
}

std::vector<std::string> snapshots(const fs::path& dataDir) {
  std::vector<std::string> out;
  std::error_code ec;
  // With the error_code overload a missing backups folder gives an empty range instead of an
  // exception, and so an empty list.
  for (auto& e : fs::directory_iterator(dataDir / "backups", ec))
    if (e.path().filename().string().starts_with("avant-migration-")) out.push_back(e.path().filename().string());
  return out;
}

// Two runs on the same data dir. The inner block destroys the first server process before its
// files are inspected and the second one starts.
TEST(Lifecycle, FreshStartThenOrderlyStopThenQuietRestart) {
  TempDir dir;
  auto data = dir.Path() / "data";
  ServerProcess::Options o;
  o.data_dir = data.string();
  {
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Failure();
    EXPECT_EQ(srv.Stop(), 0);
    EXPECT_FALSE(srv.Killed());
    auto out = srv.Stdout();
    auto ev = events(out);
    EXPECT_TRUE(inOrder(ev, {"database_migrated", "server_started", "shutdown_initiated", "server_stopped"})) << out;
    // inOrder accepts further events after the last wanted one, so the end of the log is checked
    // separately.
    EXPECT_EQ(ev.back(), "server_stopped") << out;
    EXPECT_EQ(std::count(ev.begin(), ev.end(), "pre_migration_backup_written"), 0) << out;
    EXPECT_NE(out.find("msg=database_migrated path=" + (data / "korvel.db").string()), std::string::npos) << out;
    EXPECT_NE(out.find("msg=server_started addr=127.0.0.1:" + std::to_string(srv.Port())), std::string::npos) << out;
    EXPECT_EQ(srv.Stderr(), "");
  }
  EXPECT_TRUE(fs::is_directory(data / "library"));
  EXPECT_EQ(migrationRows(data / "korvel.db"), allMigrations());
  EXPECT_FALSE(fs::exists(data / "backups")) << "a new database needs no snapshot";
  // Closed cleanly: SQLite removes the write-ahead log with the last connection.
  EXPECT_FALSE(fs::exists(data / "korvel.db-wal"));

  // The schema is current now, so the second run has nothing to migrate and must write no
  // snapshot.
  ServerProcess again(o);
  ASSERT_TRUE(again.Start()) << again.Failure();
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_EQ(again.Stdout().find("pre_migration_backup"), std::string::npos) << again.Stdout();
  EXPECT_TRUE(snapshots(data).empty());
}

// A SIGINT has to give exit code 0, with shutdown_initiated and server_stopped as the last two
// events and nothing between them.
TEST(Lifecycle, InterruptStopsLikeTermination) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  srv.Signal(SIGINT);
  auto st = srv.Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 0);
  auto ev = events(srv.Stdout());
  // size() is unsigned: with fewer than two events the index below would wrap around.
  ASSERT_GE(ev.size(), 2u);
  EXPECT_EQ(ev[ev.size() - 2], "shutdown_initiated");
  EXPECT_EQ(ev.back(), "server_stopped");
}

// The test occupies a loopback port itself, then tells the server to use that same port.
TEST(Lifecycle, PortInUseFailsWithListenAndClosesTheDatabase) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed struct leaves sin_port at 0, so the kernel picks a free port; getsockname then
  // writes the number back into a for o.port.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);

  ServerProcess::Options o;
  o.port = ntohs(a.sin_port);
  // The server cannot become healthy in this test; what counts is its exit.
  o.wait_healthy = false;
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto st = srv.Wait(20s);
  ::close(fd);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  auto out = srv.Stdout();
  EXPECT_NE(out.find("level=ERROR msg=server_failed error=\"listen: "), std::string::npos) << out;
  auto ev = events(out);
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "server_started"), 0) << out;
  EXPECT_EQ(std::count(ev.begin(), ev.end(), "shutdown_initiated"), 0) << out;
  EXPECT_FALSE(fs::exists(fs::path(srv.DataDir()) / "korvel.db-wal")) << "database left open";
  // The database was already migrated when the process gave up, so all rows are there although no
  // start was logged.
  EXPECT_EQ(migrationRows(fs::path(srv.DataDir()) / "korvel.db"), allMigrations());
}

// Builds a database by hand with the migrations before 025, then lets the server bring it up to
// date. One snapshot of the old state must appear, and a later start must not add another.
TEST(Lifecycle, PendingMigrationGetsOneSnapshotAtStart) {
  TempDir dir;
  auto data = dir.Path() / "data";
  fs::create_directories(data);
  {
    // A database left at migration 024 by an older version.
    auto db = *database::Open((data / "korvel.db").string());
    // The enclosing block lets go of c and db before the server starts on the same file.
    auto c = db->Acquire();
    ASSERT_TRUE(
        c.Exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT '')"));
    // Relies on MigrationVersions being in ascending order: the loop ends at the first 025_ name,
    // which leaves the 24 rows expected in the snapshot below.
    for (const auto& v : database::MigrationVersions()) {
      if (v.starts_with("025_")) break;
      ASSERT_TRUE(c.Exec(ReadFile(fs::path(KORVEL_SOURCE_DIR) / "src/database/migrations" / v)));
      ASSERT_TRUE(c.Run("INSERT INTO schema_migrations (version) VALUES (?)", v));
    }
  }
  ServerProcess::Options o;
  o.data_dir = data.string();
  {
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Failure();
    EXPECT_EQ(srv.Stop(), 0);
    auto out = srv.Stdout();
    auto ev = events(out);
    ASSERT_GE(ev.size(), 2u) << out;
    // The backup has to come first, because after the migration the old state can no longer be
    // copied.
    EXPECT_EQ(ev[0], "pre_migration_backup_written");
    EXPECT_EQ(ev[1], "database_migrated");
  }
  auto snaps = snapshots(data);
  ASSERT_EQ(snaps.size(), 1u);
  EXPECT_TRUE(std::regex_match(snaps[0], std::regex(R"(avant-migration-\d{8}-\d{6}\.db)"))) << snaps[0];
  // 24 rows here against the full count in the live file show that the snapshot was taken before
  // the migration.
  EXPECT_EQ(migrationRows(data / "backups" / snaps[0]), 24);
  EXPECT_EQ(migrationRows(data / "korvel.db"), allMigrations());

  ServerProcess again(o);
  ASSERT_TRUE(again.Start()) << again.Failure();
  EXPECT_EQ(again.Stop(), 0);
  EXPECT_EQ(snapshots(data).size(), 1u);
}

TEST(Lifecycle, BindHostAndLibraryDirFromTheEnvironment) {
  TempDir dir;
  // Neither elsewhere nor manga exists yet, so the server has to create both levels.
  auto lib = dir.Path() / "elsewhere" / "manga";
  ServerProcess::Options o;
  o.env = {{"KORVEL_HOST", "0.0.0.0"}, {"KORVEL_LIBRARY_DIR", lib.string()}};
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  EXPECT_EQ(srv.Stop(), 0);
  auto out = srv.Stdout();
  EXPECT_NE(out.find("level=WARN msg=server_bound_to_all_interfaces detail=\"reachable from any device on your "
                     "network, not just this machine\""),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("addr=0.0.0.0:" + std::to_string(srv.Port())), std::string::npos) << out;
  EXPECT_TRUE(fs::is_directory(lib));
  // The default library folder must not appear beside the one chosen through the environment.
  EXPECT_FALSE(fs::exists(fs::path(srv.DataDir()) / "library"));
}

// The assembled server's limits: a client trickling its headers is cut off
// after the 5 s header limit, and an idle keep-alive connection does not hold
// up the orderly stop.
TEST(Lifecycle, SlowHeadersAreCutOffAndIdleConnectionsDoNotDelayShutdown) {
  ServerProcess srv;
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  // Stays in scope until the end of the test, so Stop below meets a connection that is still open.
  HttpClient idle(srv.BaseURL());
  auto health = idle.Get("/healthz");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.body, "{\"status\":\"ok\"}\n");

  RawConnection slow("127.0.0.1", static_cast<uint16_t>(srv.Port()));
  ASSERT_TRUE(slow.Connected());
  // The blank line that ends the headers is left out, so the server keeps waiting for more.
  slow.Send("GET /healthz HTTP/1.1\r\nHost: x\r\n");
  // "never" is not expected to arrive, so this serves as a 3 s wait, shorter than the 5 s limit.
  // WaitClosed then allows 10 s more, about 13 s after the request began.
  slow.ReadUntil("never", 3s);
  EXPECT_FALSE(slow.PeerClosed()) << "cut off long before the header limit";
  EXPECT_TRUE(slow.WaitClosed(10s)) << "still open well after the header limit";
  // The server closes without sending an answer, not even an error status.
  EXPECT_EQ(slow.Received(), "");

  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(srv.Stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 9s);  // the 10 s limit was never reached
  EXPECT_EQ(srv.Stdout().find("server_shutdown_failed"), std::string::npos) << srv.Stdout();
  EXPECT_NE(srv.Stdout().find("msg=server_stopped"), std::string::npos);
}

TEST(Lifecycle, UncreatableDataDirFails) {
  TempDir dir;
  // A regular file stands where the parent folder would have to be, so creating the data dir fails
  // even for root.
  dir.Write("file", "x");
  ServerProcess::Options o;
  o.data_dir = (dir.Path() / "file" / "data").string();
  o.wait_healthy = false;
  ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto st = srv.Wait(20s);
  ASSERT_TRUE(st);
  EXPECT_EQ(*st, 1);
  // The text is compared up to the colon only; the system's reason after it is left open.
  EXPECT_NE(srv.Stdout().find("error=\"create data dir " + o.data_dir + ": "), std::string::npos) << srv.Stdout();
}

}  // namespace
}  // namespace korvel::testing
