// Series, chapters, pages, favourites, categories and settings against a real,
// migrated database file.
#include <gtest/gtest.h>

#include <set>

#include "database/sqlite.hpp"
#include "repository/category_repository.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/favorite_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/settings_repository.hpp"
#include "support/fresh_db.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::repository {
namespace {

using testing::FreshDb;

// A chapter of pageCount pages under dir/key; duplicateIndex gives every page
// index 0, which the pages table refuses.
ChapterRepository::ChapterWrite chapterWrite(const std::string& dir, const std::string& key, int pageCount,
                                             bool duplicateIndex) {
  // The series id is left unset: a caller of WriteChapters has to fill it in, while WriteSeries
  // files the chapters under the series it writes.
  ChapterRepository::ChapterWrite w;
  w.chapter.ChapterKey = key;
  w.chapter.DirectoryPath = dir + "/" + key;
  for (int i = 0; i < pageCount; ++i) {
    Page p;
    p.PageIndex = duplicateIndex ? 0 : i;
    p.Filename = std::to_string(i) + ".jpg";
    w.pages.push_back(p);
  }
  return w;
}

// Mangas and chapters share one database, so rows written through one repository are visible to
// the other. Each test gets its own fixture and starts with empty tables.
class LibraryRepos : public ::testing::Test {
 protected:
  FreshDb f;
  util::Context ctx;
  MangaRepository mangas{f.db};
  ChapterRepository chapters{f.db};

  Manga add(const std::string& title, const std::string& author = "") {
    // Upsert writes the stored row back into m, so the returned record carries its id and
    // defaults.
    Manga m;
    m.Slug = title;  // unique enough for tests
    m.Title = title;
    m.TitleNormalized = textnorm::Normalize(title);
    m.Author = author;
    auto r = mangas.Upsert(ctx, m);
    EXPECT_TRUE(r) << r.error().message;
    return m;
  }
  // An empty number stands for a chapter without one, such as an extra.
  Chapter addChapter(int64_t manga, const std::string& key, std::optional<double> n) {
    Chapter c;
    c.MangaID = manga;
    c.ChapterKey = key;
    c.ChapterNumber = n;
    c.DirectoryPath = "m/" + key;
    auto r = chapters.Upsert(ctx, c);
    EXPECT_TRUE(r) << r.error().message;
    // After a failed upsert there is no value to read, so an empty chapter is returned and the
    // test can go on.
    return r ? *r : Chapter{};
  }
  // For rows and damage that the repositories used here aren't asked to write. The connection is
  // held until the helper returns.
  void exec(const std::string& sql) {
    auto c = f.db->Acquire();
    auto r = c.Exec(sql);
    ASSERT_TRUE(r) << r.error().message;
  }
  std::vector<std::string> titles(const std::vector<Manga>& ms) {
    std::vector<std::string> out;
    // Uses the title a reader sees: the one set by hand if there is one, otherwise the stored
    // title.
    for (auto& m : ms) out.push_back(m.Shown());
    return out;
  }
};

TEST_F(LibraryRepos, UpsertKeepsDescriptiveFieldsAndLockedCover) {
  Manga m;
  m.Slug = "night-train";
  m.Title = "Night Train";
  m.TitleNormalized = "night train";
  m.Description = "first";
  m.CoverPath = "Night Train/cover.jpg";
  ASSERT_TRUE(mangas.Upsert(ctx, m));
  EXPECT_GT(m.ID, 0);
  EXPECT_EQ(m.Status, "unknown");
  EXPECT_FALSE(m.CreatedAt.empty());

  Manga again = m;
  again.Title = "NIGHT TRAIN";
  again.Description = "second";
  again.Author = "someone";
  again.CoverPath = "Night Train/c1/1.jpg";
  ASSERT_TRUE(mangas.Upsert(ctx, again));
  // The same slug reaches the same row. Title and cover follow the new record, but the description
  // stays "first" and the author stays empty, even though the new record had one.
  EXPECT_EQ(again.ID, m.ID);
  EXPECT_EQ(again.Title, "NIGHT TRAIN");
  EXPECT_EQ(again.Description, "first");
  EXPECT_EQ(again.Author, "");
  EXPECT_EQ(again.CoverPath, "Night Train/c1/1.jpg");

  // A cover chosen here outlives later upserts: the third record arrives without a path and comes
  // back with this one.
  ASSERT_TRUE(mangas.SetCover(ctx, m.ID, "Night Train/c2/5.jpg"));
  Manga third = m;
  third.CoverPath = "";
  ASSERT_TRUE(mangas.Upsert(ctx, third));
  EXPECT_EQ(third.CoverPath, "Night Train/c2/5.jpg");
}

TEST_F(LibraryRepos, GetReportsNotFoundThroughWrapping) {
  auto r = mangas.GetByID(ctx, 999);
  ASSERT_FALSE(r);
  // The kind is what lets a caller tell a missing row from a failed read, so these lookups must
  // keep it whatever text they add to the message.
  EXPECT_TRUE(r.error().Is(ErrorKind::NotFound));
  EXPECT_TRUE(mangas.GetBySlug(ctx, "nope").error().Is(ErrorKind::NotFound));
  EXPECT_TRUE(chapters.GetByID(ctx, 5).error().Is(ErrorKind::NotFound));
  EXPECT_TRUE(chapters.GetPageByID(ctx, 5).error().Is(ErrorKind::NotFound));
  EXPECT_TRUE(chapters.GetByMangaAndKey(ctx, 1, "1").error().Is(ErrorKind::NotFound));
}

TEST_F(LibraryRepos, ListEmptyQuerySortsByShownTitleIncludingArchived) {
  auto b = add("banana");
  add("Cherry");
  auto a = add("zeta");
  ASSERT_TRUE(mangas.SetArchived(ctx, b.ID, true));
  // The last two arguments are the genres and whether to write them; with false the empty list
  // changes nothing. The series stored as "zeta" must now sort as "Apple".
  ASSERT_TRUE(mangas.SetManualMetadata(ctx, a.ID, {{"title", "Apple"}}, {}, false));
  auto all = mangas.List(ctx, "");
  ASSERT_TRUE(all);
  // Byte order: upper case first.
  EXPECT_EQ(titles(*all), (std::vector<std::string>{"Apple", "Cherry", "banana"}));
  // Archiving doesn't hide a series from the list; it is looked up separately.
  EXPECT_EQ(*mangas.ArchivedIDs(ctx), std::set<int64_t>{b.ID});
}

// Stored in an order whose sorting moves records along two cycles and leaves
// some in place: each record arrives whole, in title order.
TEST_F(LibraryRepos, ListSortMovesEachRecordWhole) {
  // Sorted, d goes from place 0 to 3, b from 3 to 1 and a from 1 to 0, which is one cycle; h, g
  // and f form the other over places 5 to 7. c, e and i stay.
  for (const char* name : {"d", "a", "c", "b", "e", "h", "f", "g", "i"}) add(name, std::string("author ") + name);
  auto all = mangas.List(ctx, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(titles(*all), (std::vector<std::string>{"a", "b", "c", "d", "e", "f", "g", "h", "i"}));
  // The author names its own title, so a record whose fields were mixed with another's would show
  // here.
  for (const auto& m : *all) EXPECT_EQ(m.Author, "author " + m.Title);
}

TEST_F(LibraryRepos, ListQueryScoresDisplayTitleAndHalfAuthor) {
  auto folder = add("folder name", "");
  add("night train", "");
  add("other", "Night Author");
  // The stored title "folder name" doesn't contain the query, so this series can be found by its
  // display title alone.
  ASSERT_TRUE(mangas.SetManualMetadata(ctx, folder.ID, {{"title", "Night Express"}}, {}, false));
  // "night" is a prefix (90) of the display title and of "night train"; the
  // author match gives 90 * 0.5 = 45, so the author-only series comes last.
  auto r = mangas.List(ctx, "night");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), 3u);
  EXPECT_EQ(r->back().Title, "other");
  auto exact = mangas.List(ctx, "night train");
  ASSERT_TRUE(exact);
  ASSERT_FALSE(exact->empty());
  // The full title matches exactly and must rank before weaker matches.
  EXPECT_EQ(exact->front().Title, "night train");
  // A query without matches is a success with an empty list.
  EXPECT_TRUE(mangas.List(ctx, "zzz")->empty());
}

TEST_F(LibraryRepos, ListWithChaptersKeepsOrderAndDropsEmptySeries) {
  auto a = add("a");
  add("b");
  auto c = add("c");
  // c gets its chapter before a does, so the order of the result can't come from the chapters.
  addChapter(c.ID, "1", 1);
  addChapter(a.ID, "1", 1);
  auto r = mangas.ListWithChapters(ctx, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(titles(*r), (std::vector<std::string>{"a", "c"}));
}

// The rows the library list is built from carry what the record, the
// series' side tables and ListWithChapters hold, in any order.
TEST_F(LibraryRepos, EachWithChaptersReadsWhatTheRecordsAndSideTablesHold) {
  std::vector<int64_t> ids;
  // The ids keep this order, and the indexes below refer to it: 1 is "a", 4 is "empty", 5 is "c".
  for (const char* t : {"b", "a", "Zed", "\xc3\xa9t\xc3\xa9", "empty", "c"}) ids.push_back(add(t).ID);
  std::vector<int64_t> chapterIDs;
  // The chapter counts by index are 1, 2, 3, 1, none and 3. So chapterIDs[1] and [2] belong to
  // "a", and the last id is the third chapter of "c".
  for (size_t i = 0; i < ids.size(); ++i)
    if (i != 4)
      for (int n = 1; n <= int(i % 3) + 1; ++n) chapterIDs.push_back(addChapter(ids[i], std::to_string(n), n).ID);
  // Gives one series a display title and two locks, so that the rows are also compared where shown
  // and stored titles differ.
  ASSERT_TRUE(mangas.SetManualMetadata(ctx, ids[5], {{"title", "A bis"}, {"author", "Kaori"}}, {}, false));
  ASSERT_TRUE(mangas.SetCover(ctx, ids[1], "a/cover.jpg"));
  ASSERT_TRUE(mangas.SetArchived(ctx, ids[2], true));
  ASSERT_TRUE(mangas.SetSource(ctx, ids[3], "suwayomi-7", "42", "Source", "fr"));
  // "a" (two chapters): one completed, one started; "c" (three): one completed.
  exec(fmt::format("INSERT INTO reading_progress (manga_id, chapter_id, completed) VALUES ({0}, {1}, 1), "
                   "({0}, {2}, 0), ({3}, {4}, 1)",
                   ids[1], chapterIDs[1], chapterIDs[2], ids[5], chapterIDs.back()));

  auto whole = mangas.ListWithChapters(ctx, "");
  auto unread = mangas.UnreadCounts(ctx);
  auto archived = mangas.ArchivedIDs(ctx);
  auto sources = mangas.MangaSources(ctx);
  ASSERT_TRUE(whole && unread && archived && sources);
  // EachWithChapters promises no order, so its rows are matched by id.
  std::map<int64_t, Manga> byID;
  for (auto& m : *whole) byID[m.ID] = m;
  size_t seen = 0;
  // The callback returns true to go on and false to stop.
  ASSERT_TRUE(mangas.EachWithChapters(ctx, [&](const ListedManga& m) {
    SCOPED_TRACE(std::string(m.Title));
    ++seen;
    auto w = byID.find(m.ID);
    if (w == byID.end()) {
      // ASSERT can't be used in a lambda that returns a bool, because it returns without a value.
      // The failure is added by hand and the walk continues.
      ADD_FAILURE() << "not in ListWithChapters";
      return true;
    }
    EXPECT_EQ(m.Slug, w->second.Slug);
    EXPECT_EQ(m.Title, w->second.Title);
    EXPECT_EQ(m.Shown(), w->second.Shown());
    EXPECT_EQ(m.Author, w->second.Author);
    EXPECT_EQ(m.Status, w->second.Status);
    // The row tells only whether a cover exists, so it is compared with the path being non-empty.
    EXPECT_EQ(m.HasCover, !w->second.CoverPath.empty());
    EXPECT_EQ(m.UpdatedAt, w->second.UpdatedAt);
    EXPECT_EQ(m.MetadataLocked, w->second.MetadataLocked);
    // at() throws for a missing id, so a series with chapters but no unread entry fails the test
    // too.
    EXPECT_EQ(m.UnreadCount, unread->at(m.ID));
    EXPECT_EQ(m.Archived, archived->count(m.ID) > 0);
    auto s = sources->find(m.ID);
    // Both sides must agree on whether there is a source; the details are compared only if there
    // is one.
    EXPECT_EQ(m.Source.ProviderID.empty(), s == sources->end());
    if (s != sources->end()) {
      EXPECT_EQ(m.Source.ProviderID, s->second.ProviderID);
      EXPECT_EQ(m.Source.RemoteID, s->second.RemoteID);
      EXPECT_EQ(m.Source.Name, s->second.Name);
      EXPECT_EQ(m.Source.Language, s->second.Language);
    }
    return true;
  }));
  EXPECT_EQ(seen, whole->size());
  EXPECT_EQ(seen, 5u) << "the series without chapters is left out";
  // A chapter that was started but not completed is still unread: "a" has 2 chapters and 1
  // completed, which leaves 1. "c" has 3 with 1 completed, which leaves 2.
  EXPECT_EQ(unread->at(ids[1]), 1);
  EXPECT_EQ(unread->at(ids[5]), 2);
  // Stopping early stops the reading.
  int calls = 0;
  // The first call returns true and the second false, so two of the five rows are visited.
  // Stopping is still a success.
  ASSERT_TRUE(mangas.EachWithChapters(ctx, [&](const ListedManga&) { return ++calls < 2; }));
  EXPECT_EQ(calls, 2);
}

TEST_F(LibraryRepos, UpdateMetadataRespectsLocksAndUnknownStatus) {
  auto m = add("x");
  Manga src;
  src.Author = "Source Author";
  src.Status = "ongoing";
  src.Genres = {"Action"};
  ASSERT_TRUE(mangas.UpdateMetadata(ctx, m.ID, src));
  // Setting a field by hand locks it against later updates from a source.
  ASSERT_TRUE(mangas.SetManualMetadata(ctx, m.ID, {{"author", "Hand"}}, {}, false));
  // Each field tests one rule: the author is locked, the status "unknown" doesn't replace a known
  // one, the description was empty and is taken, and the empty genres keep the stored list.
  Manga next;
  next.Author = "Other";
  next.Status = "unknown";
  next.Description = "desc";
  ASSERT_TRUE(mangas.UpdateMetadata(ctx, m.ID, next));
  auto got = *mangas.GetByID(ctx, m.ID);
  EXPECT_EQ(got.Author, "Hand");
  EXPECT_EQ(got.Status, "ongoing");
  EXPECT_EQ(got.Description, "desc");
  EXPECT_EQ(got.Genres, std::vector<std::string>{"Action"});
}

TEST_F(LibraryRepos, SetManualMetadataRules) {
  auto m = add("x");
  // A status outside the known set ends as "unknown" and isn't locked, and an unknown field is
  // ignored. An empty author is a valid choice and is locked like any other value.
  ASSERT_TRUE(mangas.SetManualMetadata(ctx, m.ID, {{"status", "finished"}, {"author", ""}, {"bogus", "v"}},
                                       {"Drame", "Action"}, true));
  auto got = *mangas.GetByID(ctx, m.ID);
  EXPECT_EQ(got.Status, "unknown");
  EXPECT_EQ(got.Author, "");
  EXPECT_EQ(got.Genres, (std::vector<std::string>{"Drame", "Action"}));
  EXPECT_EQ(got.MetadataLocked, (std::vector<std::string>{"author", "genres"}));

  // An empty status is refused with an error, unlike the unrecognised word above.
  auto bad = mangas.SetManualMetadata(ctx, m.ID, {{"status", ""}}, {}, false);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("set status for manga"), std::string::npos) << bad.error().message;

  // Here an unknown series is an error, because otherwise the edit would be lost without notice.
  auto missing = mangas.SetManualMetadata(ctx, 4242, {{"author", "a"}}, {}, false);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(ErrorKind::NotFound));
  EXPECT_NE(missing.error().message.find("manga 4242 introuvable"), std::string::npos);

  // With true, the empty list is a value: the genres are cleared and stay locked. The title was
  // locked last but is listed first, so the list doesn't follow the order of the calls.
  ASSERT_TRUE(mangas.SetManualMetadata(ctx, m.ID, {{"title", "Shown"}}, {}, true));
  got = *mangas.GetByID(ctx, m.ID);
  EXPECT_EQ(got.Genres, std::vector<std::string>{});
  EXPECT_EQ(got.MetadataLocked, (std::vector<std::string>{"title", "author", "genres"}));
  // Releasing the title also drops the one set by hand, so the stored title is shown again. The
  // other locks stay.
  ASSERT_TRUE(mangas.ClearMetadataLock(ctx, m.ID, "title"));
  got = *mangas.GetByID(ctx, m.ID);
  EXPECT_EQ(got.DisplayTitle, "");
  EXPECT_EQ(got.Shown(), "x");
  EXPECT_EQ(got.MetadataLocked, (std::vector<std::string>{"author", "genres"}));
  EXPECT_TRUE(mangas.ClearMetadataLock(ctx, 4242, "title").error().Is(ErrorKind::NotFound));
}

TEST_F(LibraryRepos, DamagedJsonListsReadAsEmpty) {
  auto m = add("x");
  // Two kinds of damage: text that isn't JSON, and valid JSON that is an object instead of a list.
  // Neither may make the series unreadable.
  exec("UPDATE mangas SET genres = 'not json', metadata_locked = '{\"a\":1}' WHERE id = " + std::to_string(m.ID));
  auto got = mangas.GetByID(ctx, m.ID);
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Genres.empty());
  EXPECT_TRUE(got->MetadataLocked.empty());
}

TEST_F(LibraryRepos, SourcesPageAspectAndUnread) {
  auto a = add("a");
  auto b = add("b");
  add("c");
  ASSERT_TRUE(mangas.SetSource(ctx, b.ID, "suwayomi-1", "r9", "Src", "fr"));
  // Series without a source have no entry, so the map holds b alone.
  auto src = *mangas.MangaSources(ctx);
  ASSERT_EQ(src.size(), 1u);
  EXPECT_EQ(src[b.ID].ProviderID, "suwayomi-1");
  EXPECT_EQ(src[b.ID].Language, "fr");

  auto a1 = addChapter(a.ID, "1", 1);
  addChapter(a.ID, "2", 2);
  addChapter(b.ID, "1", 1);
  // The limit is 10, yet two come back: c has no chapters and so no page to measure.
  auto due = *mangas.DueForPageAspect(ctx, 10);
  ASSERT_EQ(due.size(), 2u);
  EXPECT_EQ(due[0].ID, a.ID);
  // A value of -1 counts as recorded, so a leaves the queue and b is next.
  ASSERT_TRUE(mangas.SetPageAspect(ctx, a.ID, -1));
  EXPECT_EQ(mangas.DueForPageAspect(ctx, 1)->at(0).ID, b.ID);
  EXPECT_EQ(*mangas.PageAspect(ctx, a.ID), -1);
  // An unknown series reads as 0, not as an error.
  EXPECT_EQ(*mangas.PageAspect(ctx, 777), 0);

  exec("INSERT INTO reading_progress (manga_id, chapter_id, completed) VALUES (" + std::to_string(a.ID) + ", " +
       std::to_string(a1.ID) + ", 1)");
  // a has two chapters with one completed and b has one unread. c has no chapters and gets no
  // entry, not a 0.
  auto unread = *mangas.UnreadCounts(ctx);
  EXPECT_EQ(unread, (std::map<int64_t, int64_t>{{a.ID, 1}, {b.ID, 1}}));
}

TEST_F(LibraryRepos, ChapterUpsertUpdatesOnlyNumberAndPath) {
  auto m = add("x");
  Chapter c;
  c.MangaID = m.ID;
  c.ChapterKey = "1";
  c.ChapterNumber = 1;
  c.Title = "Le début";
  c.Volume = "1";
  c.DirectoryPath = "x/Chapter 1";
  auto first = chapters.Upsert(ctx, c);
  ASSERT_TRUE(first);
  c.Title = "changed";
  // An empty number is written too: it replaces the stored 1 instead of keeping it.
  c.ChapterNumber = std::nullopt;
  c.DirectoryPath = "x/Chapter 1 bis";
  auto second = chapters.Upsert(ctx, c);
  ASSERT_TRUE(second);
  // Series and key are the same as before, so the existing row is updated. Title and volume keep
  // their first values.
  EXPECT_EQ(second->ID, first->ID);
  EXPECT_EQ(second->Title, "Le début");
  EXPECT_EQ(second->Volume, "1");
  EXPECT_FALSE(second->ChapterNumber.has_value());
  EXPECT_EQ(second->DirectoryPath, "x/Chapter 1 bis");
}

TEST_F(LibraryRepos, ReadingOrderAndPagePaths) {
  auto m = add("x");
  // Added out of order, so that the list can't be right by insertion order.
  auto extra = addChapter(m.ID, "Extra", std::nullopt);
  auto c10 = addChapter(m.ID, "10", 10);
  auto c2 = addChapter(m.ID, "2", 2);
  auto c2b = addChapter(m.ID, "2b", 2);
  auto list = *chapters.ListByManga(ctx, m.ID);
  std::vector<std::string> keys;
  for (auto& c : list) keys.push_back(c.ChapterKey);
  // Numbers are compared as numbers, so 2 comes before 10, and a chapter without a number goes
  // last.
  EXPECT_EQ(keys, (std::vector<std::string>{"2", "2b", "10", "Extra"}));

  auto page = [](int i, std::string name) {
    Page p;
    p.PageIndex = i;
    p.Filename = std::move(name);
    return p;
  };
  ASSERT_TRUE(chapters.ReplacePages(ctx, c10.ID, {page(0, "a.jpg"), page(1, "b.jpg")}));
  ASSERT_TRUE(chapters.ReplacePages(ctx, c2.ID, {page(0, "z.jpg")}));
  ASSERT_TRUE(chapters.ReplacePages(ctx, extra.ID, {page(0, "e.jpg")}));
  ASSERT_TRUE(chapters.ReplacePages(ctx, c2b.ID, {page(0, "")}));  // skipped: no file name
  // The paths join chapter directory and file name, by chapter in reading order and then by page.
  // Sorted as text, "m/10" would come before "m/2".
  EXPECT_EQ(*chapters.PagePathsForManga(ctx, m.ID),
            (std::vector<std::string>{"m/2/z.jpg", "m/10/a.jpg", "m/10/b.jpg", "m/Extra/e.jpg"}));
}

TEST_F(LibraryRepos, ReplacePagesIsAtomic) {
  auto m = add("x");
  auto c = addChapter(m.ID, "1", 1);
  Page p;
  p.Filename = "1.jpg";
  p.Width = 800;
  p.Height = 1200;
  p.MimeType = "image/jpeg";
  p.FileSize = 1234;
  ASSERT_TRUE(chapters.ReplacePages(ctx, c.ID, {p}));
  auto pages = *chapters.ListPages(ctx, c.ID);
  ASSERT_EQ(pages.size(), 1u);
  EXPECT_EQ(pages[0].Width, 800);
  EXPECT_EQ(pages[0].FileSize, 1234);
  EXPECT_EQ(chapters.GetPageByID(ctx, pages[0].ID)->Filename, "1.jpg");
  // ReplacePages also keeps the chapter's page count in step with the rows.
  EXPECT_EQ(chapters.GetByID(ctx, c.ID)->PageCount, 1);

  // Two pages with one index break the unique rule half-way: nothing may change.
  Page dup = p;
  // Both copies have index 0, so the second insert is the one that fails, after the old pages were
  // due to be replaced.
  auto bad = chapters.ReplacePages(ctx, c.ID, {dup, dup});
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().message.find("insert page 0"), std::string::npos) << bad.error().message;
  EXPECT_EQ(chapters.ListPages(ctx, c.ID)->size(), 1u);
  // The same id shows that the old row itself survived and wasn't written again.
  EXPECT_EQ(chapters.ListPages(ctx, c.ID)->at(0).ID, pages[0].ID);
  EXPECT_EQ(chapters.GetByID(ctx, c.ID)->PageCount, 1);

  // An empty list is valid and removes all pages.
  ASSERT_TRUE(chapters.ReplacePages(ctx, c.ID, {}));
  EXPECT_TRUE(chapters.ListPages(ctx, c.ID)->empty());
  EXPECT_EQ(chapters.GetByID(ctx, c.ID)->PageCount, 0);
}

TEST_F(LibraryRepos, WriteChaptersKeepsWhatCameBeforeAFailure) {
  auto m = add("x");
  // Adds the series id, which chapterWrite leaves unset.
  auto write = [&](const std::string& key, int pageCount, bool duplicateIndex) {
    auto w = chapterWrite("x", key, pageCount, duplicateIndex);
    w.chapter.MangaID = m.ID;
    return w;
  };
  ChapterRepository::WriteFailure failed;
  // Each chapter is stored with its pages as one unit, so a failure undoes that chapter and stops
  // the run but keeps the ones before it.
  auto r = chapters.WriteChapters(ctx, {write("1", 2, false), write("2", 2, true), write("3", 1, false)}, &failed);
  ASSERT_FALSE(r);
  // Indexes start at 0, so 1 is the second chapter; inPages says that its pages failed and not its
  // own row.
  EXPECT_EQ(failed.index, 1u);
  EXPECT_TRUE(failed.inPages);
  EXPECT_EQ(r.error().message.rfind("insert page 0: ", 0), 0u) << r.error().message;
  auto list = *chapters.ListByManga(ctx, m.ID);
  ASSERT_EQ(list.size(), 1u);  // chapter 2 undone entirely, chapter 3 never tried
  EXPECT_EQ(list[0].ChapterKey, "1");
  EXPECT_EQ(list[0].PageCount, 2);

  // The failure argument is optional. Chapter 1 exists already, so it keeps its id while its two
  // pages are replaced by one.
  auto ok = chapters.WriteChapters(ctx, {write("1", 1, false), write("3", 3, false)});
  ASSERT_TRUE(ok) << ok.error().message;
  ASSERT_EQ(ok->size(), 2u);
  EXPECT_EQ((*ok)[0].ID, list[0].ID);
  EXPECT_EQ((*ok)[1].PageCount, 3);
  EXPECT_EQ(chapters.ListPages(ctx, list[0].ID)->size(), 1u);
}

TEST_F(LibraryRepos, ReplacePagesManyPagesAndAFailureDeepInAStatement) {
  auto m = add("x");
  auto c = addChapter(m.ID, "1", 1);
  // 100 pages go in several multi-row statements; every field must land on its own row.
  std::vector<Page> pages;
  for (int i = 0; i < 100; ++i) {
    Page p;
    p.PageIndex = i;
    p.Filename = fmt::format("{:03}.png", i);
    // Sizes are derived from the index, so a value bound to the wrong row can be recognised.
    p.Width = 100 + i;
    p.Height = 200 + i;
    p.MimeType = i % 2 ? "image/png" : "image/jpeg";
    p.FileSize = 1000 + i;
    p.Checksum = i == 99 ? "sum" : "";
    pages.push_back(p);
  }
  ASSERT_TRUE(chapters.ReplacePages(ctx, c.ID, pages));
  auto stored = *chapters.ListPages(ctx, c.ID);
  ASSERT_EQ(stored.size(), 100u);
  // The ends and two neighbouring pairs are sampled. Row 64, for example, must have width 164,
  // height 264, file size 1064 and, being even, the type image/jpeg.
  for (int i : {0, 63, 64, 95, 96, 99}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(stored[i].PageIndex, i);
    EXPECT_EQ(stored[i].Filename, pages[i].Filename);
    EXPECT_EQ(stored[i].Width, 100 + i);
    EXPECT_EQ(stored[i].Height, 200 + i);
    EXPECT_EQ(stored[i].MimeType, pages[i].MimeType);
    EXPECT_EQ(stored[i].FileSize, 1000 + i);
    EXPECT_EQ(stored[i].Checksum, pages[i].Checksum);
    EXPECT_EQ(stored[i].CreatedAt.size(), 24u) << stored[i].CreatedAt;  // 2026-01-31T18:04:05.123Z
  }
  EXPECT_EQ(chapters.GetByID(ctx, c.ID)->PageCount, 100);

  // Row 80 repeats the index of row 5: the error names that page and nothing changes.
  auto bad = pages;
  // The clash comes late, when many of the new rows have already been sent, so the undo has to
  // cover more than the failing row.
  bad[80].PageIndex = 5;
  auto r = chapters.ReplacePages(ctx, c.ID, bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message.rfind("insert page 5: ", 0), 0u) << r.error().message;
  EXPECT_EQ(chapters.ListPages(ctx, c.ID)->at(0).ID, stored[0].ID);
  EXPECT_EQ(chapters.ListPages(ctx, c.ID)->size(), 100u);
}

TEST_F(LibraryRepos, WriteSeriesInOrderKeepingWhatCameBeforeAFailure) {
  auto chapter = [](const std::string& key, int pageCount, bool duplicateIndex = false) {
    return chapterWrite("s", key, pageCount, duplicateIndex);
  };
  auto series = [](const std::string& slug, std::vector<ChapterRepository::ChapterWrite> chs) {
    ChapterRepository::SeriesWrite s;
    s.manga.Slug = slug;
    s.manga.Title = slug;
    s.manga.CoverPath = slug + "/1/0.jpg";
    s.chapters = std::move(chs);
    return s;
  };
  // Not const, because WriteSeries writes the stored series back into its records; the ids are
  // read from there below.
  std::vector<ChapterRepository::SeriesWrite> run{series("a", {chapter("1", 2), chapter("2", 1)}),
                                                  series("b", {chapter("1", 3), chapter("2", 2, true)}),
                                                  series("c", {chapter("1", 1)})};
  ChapterRepository::SeriesFailure failed;
  auto r = chapters.WriteSeries(ctx, run, &failed);
  ASSERT_FALSE(r);
  // Series 1 and chapter 1 mean the second chapter of the second series. inManga is false because
  // that series' own row was written.
  EXPECT_EQ(failed.series, 1u);
  EXPECT_FALSE(failed.inManga);
  EXPECT_EQ(failed.chapter.index, 1u);
  EXPECT_TRUE(failed.chapter.inPages);
  EXPECT_EQ(r.error().message.rfind("insert page 0: ", 0), 0u) << r.error().message;

  // The stored rows came back; a and b's first chapter stay, b's second is undone, c never came.
  auto a = run[0].manga;
  EXPECT_GT(a.ID, 0);
  // The record was built without a status, so this default can only have come back from the write.
  EXPECT_EQ(a.Status, "unknown");
  auto as = *chapters.ListByManga(ctx, a.ID);
  ASSERT_EQ(as.size(), 2u);
  EXPECT_EQ(as[0].PageCount, 2);
  EXPECT_EQ(chapters.ListPages(ctx, as[0].ID)->size(), 2u);
  auto b = *mangas.GetBySlug(ctx, "b");
  EXPECT_EQ(b.ID, run[1].manga.ID);
  auto bs = *chapters.ListByManga(ctx, b.ID);
  // b's own row and its first chapter were stored before the failure and stay, so a later run can
  // continue from them.
  ASSERT_EQ(bs.size(), 1u);
  EXPECT_EQ(bs[0].PageCount, 3);
  EXPECT_TRUE(mangas.GetBySlug(ctx, "c").error().Is(ErrorKind::NotFound));

  // A later part of a series already written: no upsert, its chapters under its id.
  std::vector<ChapterRepository::SeriesWrite> rest{series("b", {chapter("2", 2), chapter("3", 1)})};
  rest[0].manga = b;
  // A changed title that must not reach the table, since upsert is switched off in the next line.
  rest[0].manga.Title = "not written";
  rest[0].upsert = false;
  ASSERT_TRUE(chapters.WriteSeries(ctx, rest));
  EXPECT_EQ(mangas.GetByID(ctx, b.ID)->Title, "b");
  bs = *chapters.ListByManga(ctx, b.ID);
  // Chapter 2 can be added now because its failed attempt left nothing behind. With 1 from the
  // first run and 3 from this one, that makes three.
  ASSERT_EQ(bs.size(), 3u);
  EXPECT_EQ(bs[1].PageCount, 2);
  EXPECT_EQ(chapters.ListPages(ctx, bs[1].ID)->size(), 2u);

  // A cancelled context fails on the first series upsert and writes nothing.
  util::Context cancelled;
  cancelled.Cancel();
  std::vector<ChapterRepository::SeriesWrite> late{series("d", {chapter("1", 1)})};
  // failed still holds series 1 and inManga false from the run above, so the checks below also
  // show that it is filled in anew.
  r = chapters.WriteSeries(cancelled, late, &failed);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(failed.series, 0u);
  EXPECT_TRUE(failed.inManga);
  EXPECT_TRUE(mangas.GetBySlug(ctx, "d").error().Is(ErrorKind::NotFound));
}

TEST_F(LibraryRepos, CancelledContextStopsWrites) {
  auto m = add("x");
  auto c = addChapter(m.ID, "1", 1);
  util::Context cancelled;
  cancelled.Cancel();
  // An empty list is valid with a live context, so the refusal can come only from the
  // cancellation.
  auto r = chapters.ReplacePages(cancelled, c.ID, {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  Manga n;
  n.Slug = "n";
  EXPECT_TRUE(mangas.Upsert(cancelled, n).error().Is(ErrorKind::Cancelled));
}

TEST_F(LibraryRepos, DeleteCascades) {
  auto m = add("x");
  auto c = addChapter(m.ID, "1", 1);
  ASSERT_TRUE(chapters.ReplacePages(ctx, c.ID, {Page{}}));
  ASSERT_TRUE(mangas.Delete(ctx, m.ID));
  EXPECT_TRUE(chapters.GetByID(ctx, c.ID).error().Is(ErrorKind::NotFound));
  auto conn = f.db->Acquire();
  // Counted over the whole table, because pages left behind by a deleted chapter couldn't be found
  // through their series.
  EXPECT_EQ(*conn.QueryInt("SELECT COUNT(*) FROM pages"), 0);
}

TEST_F(LibraryRepos, Favorites) {
  FavoriteRepository favs(f.db);
  auto m = add("x");
  EXPECT_FALSE(*favs.IsFavorite(ctx, m.ID));
  ASSERT_TRUE(favs.Add(ctx, m.ID));
  // Adding a favourite twice is no error.
  ASSERT_TRUE(favs.Add(ctx, m.ID));
  EXPECT_TRUE(*favs.IsFavorite(ctx, m.ID));
  auto other = add("y");
  ASSERT_TRUE(favs.Add(ctx, other.ID));
  EXPECT_EQ(*favs.All(ctx), (std::set<int64_t>{m.ID, other.ID}));
  ASSERT_TRUE(favs.Remove(ctx, m.ID));
  EXPECT_FALSE(*favs.IsFavorite(ctx, m.ID));
  // Removing one series must leave the others marked.
  EXPECT_EQ(*favs.All(ctx), (std::set<int64_t>{other.ID}));
}

TEST_F(LibraryRepos, Categories) {
  CategoryRepository cats(f.db);
  auto a = add("a");
  auto b = add("b");
  // Names are trimmed and empty ones dropped. "  action " then equals "Action" apart from case, so
  // the first spelling is kept and the second is left out.
  ASSERT_TRUE(cats.SetForManga(ctx, a.ID, {"Action", "  action ", "", "Drame"}));
  EXPECT_EQ(*cats.ForManga(ctx, a.ID), (std::vector<std::string>{"Action", "Drame"}));
  // Duplicates are matched without case only inside one series' list: "drame" here stays separate
  // from "Drame" of the other series, each with a count of 1.
  ASSERT_TRUE(cats.SetForManga(ctx, b.ID, {"drame", "aventure"}));
  auto all = *cats.ListAll(ctx);
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& c : all) got.emplace_back(c.Name, c.Count);
  // Sorted without regard to case, or "aventure" would come after "Drame".
  EXPECT_EQ(got,
            (std::vector<std::pair<std::string, int64_t>>{{"Action", 1}, {"aventure", 1}, {"Drame", 1}, {"drame", 1}}));
  auto by = *cats.ByManga(ctx);
  EXPECT_EQ(by[b.ID], (std::vector<std::string>{"aventure", "drame"}));
  // The given list replaces the old one, so an empty list removes all categories.
  ASSERT_TRUE(cats.SetForManga(ctx, a.ID, {}));
  EXPECT_TRUE(cats.ForManga(ctx, a.ID)->empty());
}

TEST_F(LibraryRepos, Settings) {
  SettingsRepository s(f.db);
  // Nothing is stored yet, so the reads return the defaults passed in.
  EXPECT_EQ(*s.GetString(ctx, settings::kLibrarySort, settings::kLibrarySortDefault), "title");
  EXPECT_EQ(*s.GetStringSlice(ctx, settings::kEnabledLanguages, settings::kEnabledLanguagesDefault),
            (std::vector<std::string>{"all", "fr"}));
  EXPECT_TRUE(*s.GetBool(ctx, settings::kReadaheadEnabled, true));

  ASSERT_TRUE(s.SetString(ctx, settings::kReadaheadEnabled, "1"));
  // The stored "1" reads as false although the fallback is true: the fallback serves a missing
  // value, not an unexpected one.
  EXPECT_FALSE(*s.GetBool(ctx, settings::kReadaheadEnabled, true));
  ASSERT_TRUE(s.SetBool(ctx, settings::kReadaheadEnabled, true));
  // The fallback is now false, so true can only come from the stored value.
  EXPECT_TRUE(*s.GetBool(ctx, settings::kReadaheadEnabled, false));

  // An empty list is stored as "[]" and so differs from a setting never written; the fallback in
  // the next read isn't used.
  ASSERT_TRUE(s.SetStringSlice(ctx, settings::kHiddenSources, {}));
  EXPECT_EQ(*s.GetString(ctx, settings::kHiddenSources, ""), "[]");
  EXPECT_TRUE(s.GetStringSlice(ctx, settings::kHiddenSources, {"fallback"})->empty());
  // The quotes in the second name must survive being encoded and decoded.
  ASSERT_TRUE(s.SetStringSlice(ctx, settings::kSourceOrder, {"b", "a \"q\""}));
  EXPECT_EQ(*s.GetStringSlice(ctx, settings::kSourceOrder, {}), (std::vector<std::string>{"b", "a \"q\""}));

  // Text that isn't a list is an error naming the setting, not a silent fallback. The damaged
  // lists of a series, by contrast, read as empty.
  ASSERT_TRUE(s.SetString(ctx, settings::kSourceOrder, "oops"));
  auto bad = s.GetStringSlice(ctx, settings::kSourceOrder, {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message.rfind("decode setting source_order: ", 0), 0u) << bad.error().message;

  ASSERT_TRUE(s.SetString(ctx, settings::kLibraryDir, "/x"));
  // Writing an existing key replaces its value.
  ASSERT_TRUE(s.SetString(ctx, settings::kLibraryDir, "/y"));
  EXPECT_EQ(*s.GetString(ctx, settings::kLibraryDir, ""), "/y");
}

}  // namespace
}  // namespace korvel::repository
