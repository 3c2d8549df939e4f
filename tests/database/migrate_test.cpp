/*
 * Runs the schema migrations against real SQLite files and checks the resulting data, the
 * snapshots taken beforehand and the connection settings. Most migration tests use migratedUpTo to
 * stop at an older version, insert rows in the shape of that time, then let Migrate apply the
 * rest. BackupBeforeMigrate has to run before Migrate, because it copies the database only while
 * migrations are pending. FreshDb supplies a database that is already migrated, for the tests of
 * schema and connection behaviour. The tests drop their own connection handle before calling code
 * that takes one from the same database.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <sqlite3.h>

#include "database/database.hpp"
#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"

namespace korvel::database {
namespace {

namespace fs = std::filesystem;
using testing::FreshDb;
using testing::TempDir;

// Takes its own handle for the one query. A failed query is reported with its SQL and returns -1,
// which no COUNT can give, so the caller's comparison fails as well.
int64_t count(const std::shared_ptr<Db>& db, const std::string& sql) {
  auto c = db->Acquire();
  auto r = c.QueryInt(sql);
  EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().message);
  return r ? *r : -1;
}

// Matches on the prefix alone, so a file such as avant-migration-notes.txt is listed too. With no
// backups folder, the error code keeps the iterator from throwing and the list comes back empty.
std::vector<std::string> autoBackups(const fs::path& dataDir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto& e : fs::directory_iterator(dataDir / "backups", ec))
    if (e.path().filename().string().starts_with(kAutoBackupPrefix)) out.push_back(e.path().filename().string());
  // Directory order is unspecified, so the names are sorted to be comparable.
  std::sort(out.begin(), out.end());
  return out;
}

// Opens a database in dir and applies the embedded migrations up to and
// including `last`, recording them as Migrate would.
std::shared_ptr<Db> migratedUpTo(const TempDir& dir, std::string_view last) {
  // The file lives inside dir. Callers declare the TempDir before the database, so the database
  // handle is destroyed first.
  auto db = Open((dir.Path() / "korvel.db").string());
  EXPECT_TRUE(db);
  auto c = (*db)->Acquire();
  // Migrate decides what is pending from the rows of this table, so each script run below must
  // also be recorded in it.
  EXPECT_TRUE(c.Exec("CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT '')"));
  std::string src = std::string(KORVEL_SOURCE_DIR) + "/src/database/migrations/";
  for (const auto& v : MigrationVersions()) {
    // Names start with a zero-padded number, so comparing strings follows the migration order:
    // with 020 as the last, "021_bookmarks.sql" is greater and ends the loop.
    if (v > last) break;
    // The script text is read from the source tree, while the list of versions comes from the
    // linked code.
    auto r = c.Exec(testing::ReadFile(src + v));
    EXPECT_TRUE(r) << v << ": " << (r ? "" : r.error().message);
    EXPECT_TRUE(c.Run("INSERT INTO schema_migrations (version) VALUES (?)", v));
  }
  return *db;
}

TEST(Migrate, FreshDatabaseGetsEveryMigrationInOrder) {
  auto versions = MigrationVersions();
  // Adding a migration means changing this count and the last name, and also the 26 expected by
  // other tests below.
  ASSERT_EQ(versions.size(), 26u);
  EXPECT_EQ(versions.front(), "001_initial.sql");
  EXPECT_EQ(versions.back(), "026_chapter_scan_stamp.sql");
  // Migrate relies on name order, which matches number order only while the prefixes keep their
  // three digits.
  EXPECT_TRUE(std::is_sorted(versions.begin(), versions.end()));

  TempDir dir;
  auto db = *Open((dir.Path() / "korvel.db").string());
  auto snap = BackupBeforeMigrate(db, dir.Str());
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, "") << "a new database needs no snapshot";
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations"), 26);
  EXPECT_FALSE(fs::exists(dir.Path() / "backups"));

  // Applied in name order: applied_at never decreases along the versions.
  auto c = db->Acquire();
  // The rowid grows with each insert, so it shows the order of application. Sorting by version
  // would give the expected list whatever order had been used.
  auto st = *c.Prepare("SELECT version FROM schema_migrations ORDER BY rowid");
  std::vector<std::string> got;
  while (*st.Step()) got.push_back(st.Text(0));
  EXPECT_EQ(got, versions);
}

TEST(Migrate, SecondRunAppliesNothingAndWritesNoSnapshot) {
  FreshDb f;
  // An empty path with a successful result means that no snapshot was needed; a failure would be
  // an error instead.
  auto snap = BackupBeforeMigrate(f.db, f.dir.Str());
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, "");
  ASSERT_TRUE(Migrate(f.db));
  EXPECT_EQ(count(f.db, "SELECT COUNT(*) FROM schema_migrations"), 26);
  EXPECT_TRUE(autoBackups(f.dir.Path()).empty());
}

TEST(Migrate, PendingMigrationGetsExactlyOneSnapshotFirst) {
  TempDir dir;
  // Stopping at 024 leaves 025 and 026 pending.
  auto db = migratedUpTo(dir, "024_manual_metadata.sql");
  {
    // This series marks the content, so that the snapshot can be told from an empty database. The
    // block drops the handle before the backup starts.
    auto c = db->Acquire();
    ASSERT_TRUE(c.Run("INSERT INTO mangas (slug, title, title_normalized) VALUES ('a', 'A', 'a')"));
  }
  auto snap = BackupBeforeMigrate(db, dir.Str());
  ASSERT_TRUE(snap) << snap.error().message;
  ASSERT_NE(*snap, "");
  EXPECT_EQ(autoBackups(dir.Path()).size(), 1u);
  EXPECT_EQ(fs::path(*snap).parent_path(), dir.Path() / "backups");
  ASSERT_TRUE(Migrate(db));
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations"), 26);
  // The column comes from a migration after 024. Finding it here but not in the snapshot proves
  // that the copy was made before migrating.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM pragma_table_info('reading_progress') WHERE name = 'scroll_ratio'"), 1);

  // The snapshot is the database as it was: 24 migrations, the series, no scroll_ratio.
  auto copy = *Open(*snap);
  // Open applies no migrations by itself, so the snapshot can be inspected at its old version.
  EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM schema_migrations"), 24);
  EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM mangas"), 1);
  EXPECT_EQ(count(copy, "SELECT COUNT(*) FROM pragma_table_info('reading_progress') WHERE name = 'scroll_ratio'"), 0);
  copy->Close();

  // Nothing pending any more: no second snapshot.
  ASSERT_EQ(*BackupBeforeMigrate(db, dir.Str()), "");
  EXPECT_EQ(autoBackups(dir.Path()).size(), 1u);
}

TEST(Migrate, SnapshotsArePrunedToTheNewestFive) {
  TempDir dir;
  auto db = migratedUpTo(dir, "024_manual_metadata.sql");
  // Seven old snapshots and the new one make eight. Keeping five removes 000001 to 000003 and
  // leaves 000004 to 000007 beside the new one.
  const char* old[] = {"20250101-000001", "20250101-000002", "20250101-000003", "20250101-000004",
                       "20250101-000005", "20250101-000006", "20250101-000007"};
  for (auto s : old) dir.Write(fs::path("backups") / (std::string(kAutoBackupPrefix) + s + ".db"), "x");
  // Pruning must spare both of these files: the first lacks the prefix, the second has it but is
  // not a .db file. Neither takes up one of the five places.
  dir.Write("backups/korvel-manual.db", "manual");
  dir.Write("backups/avant-migration-notes.txt", "other");

  auto snap = BackupBeforeMigrate(db, dir.Str());
  ASSERT_TRUE(snap) << snap.error().message;
  auto left = autoBackups(dir.Path());
  // 5 newest .db snapshots (the new one among them) plus the unrelated .txt.
  std::vector<std::string> want = {"avant-migration-20250101-000004.db", "avant-migration-20250101-000005.db",
                                   "avant-migration-20250101-000006.db", "avant-migration-20250101-000007.db",
                                   fs::path(*snap).filename().string(),  "avant-migration-notes.txt"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(left, want);
  EXPECT_TRUE(fs::exists(dir.Path() / "backups/korvel-manual.db"));
}

TEST(Migrate, SnapshotInTheSameSecondFailsAndPrunesNothing) {
  TempDir dir;
  auto db = migratedUpTo(dir, "024_manual_metadata.sql");
  // Passing the same time to both calls gives both snapshots the same name, so the clash does not
  // depend on how fast the test runs.
  auto now = std::chrono::system_clock::now();
  auto first = BackupBeforeMigrate(db, dir.Str(), now);
  ASSERT_TRUE(first);
  // Written after the first backup, which would otherwise have pruned them. Six files and the
  // first snapshot make seven, two over the limit, so pruning after the failed call would show up
  // as a lower count.
  for (int i = 1; i <= 6; ++i)
    dir.Write(fs::path("backups") / fmt::format("avant-migration-2000010{}-000000.db", i), "x");
  auto second = BackupBeforeMigrate(db, dir.Str(), now);
  ASSERT_FALSE(second);
  EXPECT_TRUE(second.error().message.starts_with("backup before migration: ")) << second.error().message;
  EXPECT_EQ(autoBackups(dir.Path()).size(), 7u) << "no pruning after a failed snapshot";
  // Start-up goes ahead with the migration.
  EXPECT_TRUE(Migrate(db));
}

TEST(Migrate, FailingMigrationLeavesTheLastAppliedOne) {
  TempDir dir;
  auto db = migratedUpTo(dir, "020_cover_locked.sql");
  {
    // 021 creates bookmarks: a table already named so makes it fail.
    auto c = db->Acquire();
    ASSERT_TRUE(c.Exec("CREATE TABLE bookmarks (x INTEGER)"));
  }
  auto r = Migrate(db);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("apply migration 021_bookmarks.sql: ")) << r.error().message;
  // Just 001 to 020 are recorded: the failing script adds no row, and the run stops there without
  // trying the later ones.
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM schema_migrations"), 20);
  EXPECT_EQ(count(db, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_bookmarks_manga_id'"), 0)
      << "a failed migration leaves nothing behind";
}

TEST(Migrate, DataMigration006AddsAllToLanguageLists) {
  struct Case {
    const char* before;
    const char* after;
  };
  // "all" is appended to a list that has entries but lacks it. An empty list stays empty, and text
  // that is not a JSON list must pass through unchanged without making the migration fail.
  const Case cases[] = {
      {R"(["fr"])", R"(["fr","all"])"},
      {"[]", "[]"},
      {R"(["all","fr"])", R"(["all","fr"])"},
      {"fr", "fr"},            // not JSON
      {R"("fr")", R"("fr")"},  // JSON but not a list
      {R"(["en","ja"])", R"(["en","ja","all"])"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.before);
    TempDir dir;
    auto db = migratedUpTo(dir, "005_manga_reader_settings.sql");
    {
      auto c = db->Acquire();
      ASSERT_TRUE(c.Run("INSERT INTO app_settings (key, value) VALUES ('enabled_languages', ?)", tc.before));
      // A control row: the same list under another key must not be changed.
      ASSERT_TRUE(c.Run("INSERT INTO app_settings (key, value) VALUES ('other', ?)", R"(["fr"])"));
    }
    // This applies everything after 005, not 006 alone. A later migration that changes
    // enabled_languages would therefore alter the values expected here.
    ASSERT_TRUE(Migrate(db));
    auto c = db->Acquire();
    EXPECT_EQ(*c.QueryText("SELECT value FROM app_settings WHERE key = 'enabled_languages'"), tc.after);
    EXPECT_EQ(*c.QueryText("SELECT value FROM app_settings WHERE key = 'other'"), R"(["fr"])");
    // Twice changes nothing.
    auto script =
        testing::ReadFile(std::string(KORVEL_SOURCE_DIR) + "/src/database/migrations/006_language_filter_multi.sql");
    // The script is run directly because Migrate skips a version it has recorded. It must
    // recognise its own result: ["fr","all"] must not gain a second "all".
    ASSERT_TRUE(c.Exec(script));
    EXPECT_EQ(*c.QueryText("SELECT value FROM app_settings WHERE key = 'enabled_languages'"), tc.after);
  }
}

TEST(Migrate, DataMigration007PurgesHiddenFolderSeriesWithTheirRows) {
  TempDir dir;
  auto db = migratedUpTo(dir, "006_language_filter_multi.sql");
  {
    auto c = db->Acquire();
    // Series 1 has a title that starts with a dot and owns a row in each dependent table used
    // here. Series 3 has dots only inside and at the end, so it guards against a match that is too
    // broad. Series 2 is an ordinary one whose rows must survive.
    ASSERT_TRUE(c.Exec(R"(
      INSERT INTO mangas (id, slug, title, title_normalized) VALUES
        (1, 'kr-tmp', '.kr-tmp', 'kr tmp'), (2, 'one-piece', 'One Piece', 'one piece'),
        (3, 'dots', 'Dr. Stone...', 'dr stone');
      INSERT INTO chapters (id, manga_id, chapter_key, directory_path) VALUES
        (10, 1, '1', '.kr-tmp/1'), (20, 2, '1', 'One Piece/1');
      INSERT INTO pages (chapter_id, page_index, filename) VALUES (10, 0, 'a.jpg'), (20, 0, 'a.jpg');
      INSERT INTO reading_progress (manga_id, chapter_id) VALUES (1, 10), (2, 20);
      INSERT INTO favorites (manga_id) VALUES (1);
    )"));
  }
  ASSERT_TRUE(Migrate(db));
  auto c = db->Acquire();
  auto st = *c.Prepare("SELECT title FROM mangas ORDER BY id");
  std::vector<std::string> titles;
  while (*st.Step()) titles.push_back(st.Text(0));
  EXPECT_EQ(titles, (std::vector<std::string>{"One Piece", "Dr. Stone..."}));
  // The single chapter, page and progress row left belong to series 2. Favorites drops to zero
  // because its one row belonged to series 1.
  EXPECT_EQ(*c.QueryInt("SELECT COUNT(*) FROM chapters"), 1);
  EXPECT_EQ(*c.QueryInt("SELECT COUNT(*) FROM pages"), 1);
  EXPECT_EQ(*c.QueryInt("SELECT COUNT(*) FROM reading_progress"), 1);
  EXPECT_EQ(*c.QueryInt("SELECT COUNT(*) FROM favorites"), 0);
}

TEST(Migrate, DataMigration012ResetsTheOldReadingWidthDefault) {
  TempDir dir;
  auto db = migratedUpTo(dir, "011_download_source_name.sql");
  {
    auto c = db->Acquire();
    // 900 is the old default and becomes 700. The other widths, 800 and 0, must be kept; 0 in
    // particular must not be taken for a missing value.
    ASSERT_TRUE(c.Exec(R"(
      INSERT INTO mangas (id, slug, title, title_normalized) VALUES (1, 'a', 'A', 'a'), (2, 'b', 'B', 'b'), (3, 'c', 'C', 'c');
      INSERT INTO manga_reader_settings (manga_id, reading_width) VALUES (1, 900), (2, 800), (3, 0);
    )"));
  }
  ASSERT_TRUE(Migrate(db));
  auto c = db->Acquire();
  auto st = *c.Prepare("SELECT reading_width FROM manga_reader_settings ORDER BY manga_id");
  std::vector<int64_t> widths;
  while (*st.Step()) widths.push_back(st.Int(0));
  EXPECT_EQ(widths, (std::vector<int64_t>{700, 800, 0}));
}

TEST(Migrate, DataMigration022KeepsTheNewestBookmarkPerSeries) {
  TempDir dir;
  auto db = migratedUpTo(dir, "021_bookmarks.sql");
  {
    auto c = db->Acquire();
    // Series 1 has two bookmarks, of which id 9 is the newer by both id and created_at, so it must
    // replace id 5. Series 2 has just one, which must come through with all its fields intact.
    ASSERT_TRUE(c.Exec(R"(
      INSERT INTO mangas (id, slug, title, title_normalized) VALUES (1, 'a', 'A', 'a'), (2, 'b', 'B', 'b');
      INSERT INTO chapters (id, manga_id, chapter_key, directory_path) VALUES
        (10, 1, '1', 'A/1'), (11, 1, '2', 'A/2'), (20, 2, '1', 'B/1');
      INSERT INTO bookmarks (id, manga_id, chapter_id, real_page, real_total, created_at) VALUES
        (5, 1, 10, 3, 20, '2025-01-01T00:00:00.000Z'),
        (9, 1, 11, 7, 25, '2025-02-01T00:00:00.000Z'),
        (6, 2, 20, 1, 10, '2025-03-01T00:00:00.000Z');
    )"));
  }
  ASSERT_TRUE(Migrate(db));
  auto c = db->Acquire();
  auto st =
      *c.Prepare("SELECT manga_id, chapter_id, real_page, real_total, created_at FROM bookmarks ORDER BY manga_id");
  std::vector<std::string> rows;
  while (*st.Step())
    rows.push_back(fmt::format("{} {} {} {} {}", st.Int(0), st.Int(1), st.Int(2), st.Int(3), st.Text(4)));
  EXPECT_EQ(rows,
            (std::vector<std::string>{"1 11 7 25 2025-02-01T00:00:00.000Z", "2 20 1 10 2025-03-01T00:00:00.000Z"}));
  // One bookmark per series from now on; the old (chapter, page) pair is no longer unique.
  EXPECT_FALSE(c.Run("INSERT INTO bookmarks (manga_id, chapter_id, real_page) VALUES (1, 10, 1)"));
  // The surviving bookmark has to go first, or the insert that follows would break the rule of one
  // per series.
  EXPECT_TRUE(c.Run("DELETE FROM bookmarks WHERE manga_id = 1"));
  EXPECT_TRUE(c.Run("INSERT INTO bookmarks (manga_id, chapter_id, real_page) VALUES (1, 11, 7)"));
  // The index created by 021 must no longer exist after 022.
  EXPECT_EQ(*c.QueryInt("SELECT COUNT(*) FROM sqlite_master WHERE name = 'idx_bookmarks_manga_id'"), 0);
}

TEST(Schema, DeletingASeriesCascadesButKeepsDownloadJobs) {
  FreshDb f;
  auto c = f.db->Acquire();
  // One row goes into each table that refers to the series, so that a zero count below means a
  // deletion and not a table that was empty from the start. A new table that should follow its
  // series needs a row here and its name in the list below.
  ASSERT_TRUE(c.Exec(R"(
    INSERT INTO mangas (id, slug, title, title_normalized) VALUES (1, 'a', 'A', 'a');
    INSERT INTO chapters (id, manga_id, chapter_key, directory_path) VALUES (10, 1, '1', 'A/1');
    INSERT INTO pages (chapter_id, page_index, filename) VALUES (10, 0, '001.jpg');
    INSERT INTO reading_progress (manga_id, chapter_id) VALUES (1, 10);
    INSERT INTO favorites (manga_id) VALUES (1);
    INSERT INTO manga_reader_settings (manga_id) VALUES (1);
    INSERT INTO manga_follows (manga_id, provider_id, remote_manga_id) VALUES (1, 'mock', 'r1');
    INSERT INTO manga_categories (manga_id, name) VALUES (1, 'Action');
    INSERT INTO bookmarks (manga_id, chapter_id, real_page) VALUES (1, 10, 2);
    INSERT INTO download_jobs (provider_id, remote_manga_id, remote_chapter_id, manga_title, chapter_name, manga_id)
      VALUES ('mock', 'r1', 'c1', 'A', '1', 1);
  )"));
  // Only the parent row is deleted by hand. The rest depends on the cascade rules, which SQLite
  // applies only when foreign_keys is on for the connection.
  ASSERT_TRUE(c.Run("DELETE FROM mangas WHERE id = 1"));
  for (const char* table : {"chapters", "pages", "reading_progress", "favorites", "manga_reader_settings",
                            "manga_follows", "manga_categories", "bookmarks"}) {
    SCOPED_TRACE(table);
    EXPECT_EQ(*c.QueryInt(fmt::format("SELECT COUNT(*) FROM {}", table)), 0);
  }
  // The job survives although its manga_id named the deleted series, so the download history
  // outlives the library entry.
  EXPECT_EQ(*c.QueryInt("SELECT COUNT(*) FROM download_jobs"), 1);
}

TEST(Schema, DefaultsUseTheStoredTimestampForm) {
  FreshDb f;
  auto c = f.db->Acquire();
  ASSERT_TRUE(c.Run("INSERT INTO devices (name) VALUES ('phone')"));
  auto created = *c.QueryText("SELECT created_at FROM devices");
  // The form is 2025-01-01T00:00:00.000Z: 19 characters up to the seconds, a dot at index 19,
  // three digits and the Z, 24 in all. A fixed width lets stored timestamps be compared as text.
  // SQLite's own CURRENT_TIMESTAMP has neither the fraction nor the Z.
  EXPECT_EQ(created.size(), 24u) << created;
  EXPECT_EQ(created.back(), 'Z');
  EXPECT_EQ(created[19], '.');
}

TEST(Open, SettingsOfTheConnection) {
  FreshDb f;
  auto c = f.db->Acquire();
  // SQLite keeps this setting per connection and normally starts with it off, so Open must set it
  // or the cascades silently do nothing.
  EXPECT_EQ(*c.QueryInt("PRAGMA foreign_keys"), 1);
  EXPECT_EQ(*c.QueryText("PRAGMA journal_mode"), "wal");
  EXPECT_EQ(*c.QueryInt("PRAGMA synchronous"), 1);  // NORMAL
  // In milliseconds; the lock test below depends on this wait.
  EXPECT_EQ(*c.QueryInt("PRAGMA busy_timeout"), 5000);
  EXPECT_EQ(*c.QueryInt("PRAGMA temp_store"), 2);  // MEMORY: statement journals of bulk writes stay off disk
  // Counted in pages of the write-ahead log, not in bytes.
  EXPECT_EQ(*c.QueryInt("PRAGMA wal_autocheckpoint"), 8000);
}

TEST(Open, UnopenablePathIsWrapped) {
  TempDir dir;
  // SQLite can create a missing file but not a missing parent folder, so this open must fail.
  auto r = Open((dir.Path() / "missing" / "korvel.db").string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message.starts_with("open sqlite database: ")) << r.error().message;
}

// Another process (korvel backup) holding the write lock briefly must not make
// a write fail: the busy timeout waits for it.
TEST(Open, WriterWaitsForAnotherConnectionsLock) {
  FreshDb f;
  // A raw connection outside Db plays the other process, so its lock is independent of the handles
  // Db gives out.
  sqlite3* other = nullptr;
  ASSERT_EQ(sqlite3_open(f.path.c_str(), &other), SQLITE_OK);
  // IMMEDIATE takes the write lock at once; a plain BEGIN would wait for the first write and leave
  // nothing to block the insert.
  ASSERT_EQ(sqlite3_exec(other, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  // The lock is already held when this thread starts, and is released after 300 ms, far below the
  // 5000 ms busy timeout.
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
  });
  auto c = f.db->Acquire();
  auto r = c.Run("INSERT INTO app_settings (key, value) VALUES ('k', 'v')");
  // The thread still uses the other connection, so it is joined before the close. The result is
  // checked last, so a failed write cannot skip this cleanup.
  release.join();
  sqlite3_close(other);
  EXPECT_TRUE(r) << r.error().message;
}

TEST(Db, UseAfterCloseIsAnErrorNotACrash) {
  FreshDb f;
  f.db->Close();
  // Acquire still hands out a handle after Close; the failure appears as an error result from each
  // call made on it.
  auto c = f.db->Acquire();
  EXPECT_FALSE(c.Exec("SELECT 1"));
  EXPECT_FALSE(c.Prepare("SELECT 1"));
  EXPECT_FALSE(c.Begin());
}

}  // namespace
}  // namespace korvel::database
