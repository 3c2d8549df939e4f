/*
 * Exercises reading progress storage against a fresh database per test. Ordinary writes go through
 * Upsert, which judges session and sequence and answers with the stored row plus a flag telling
 * whether the write was applied. UpsertForced bypasses that judgement. The read side is then
 * checked on rows prepared this way: single chapter, resume point, history, last read times and
 * listing. Several tests overwrite or insert timestamps directly, because the ordering rules
 * depend on them.
 */
#include "repository/progress_repository.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "repository/reading_fixture.hpp"

namespace korvel::repository {
namespace {

using testing::AddChapter;
using testing::AddManga;
using testing::SetColumn;

class ProgressRepositoryTest : public ::testing::Test {
 protected:
  // Member order matters: repo takes f.db, and the two ids are inserted through it, so the
  // database must be constructed first.
  testing::FreshDb f;
  ProgressRepository repo{f.db};
  util::Context ctx;
  int64_t manga = AddManga(*f.db, "Berserk");
  int64_t ch1 = AddChapter(*f.db, manga, "1", 1, 20);

  // Builds a write without storing it. A chapter of 0 stands for ch1, and the device name is
  // derived from the session so a test can tell which session a stored row came from.
  ReadingProgress write(const std::string& session, int64_t seq, int64_t page, bool completed = false,
                        int64_t chapter = 0) {
    ReadingProgress p;
    p.manga_id = manga;
    p.chapter_id = chapter ? chapter : ch1;
    p.page_index = page;
    p.scroll_ratio = 0.25;
    p.completed = completed;
    p.reader_session_id = session;
    p.client_sequence = seq;
    p.device_name = "Phone " + session;
    return p;
  }
};

TEST_F(ProgressRepositoryTest, ConflictRule) {
  struct W {
    std::string session;
    int64_t seq;
    int64_t page;
    bool completed;
    bool applied;  // expected
  };
  // One scenario: writes applied in order to a single chapter, then the row expected to remain.
  struct Case {
    const char* name;
    std::vector<W> writes;
    std::string session;  // expected final row
    int64_t seq, page;
    bool completed;
  };
  // Completion is sticky while position is not. In "finished stays finished", A/1 stores page 19
  // as completed, then A/2 with page 4 and completed false is applied: the page drops back to 4,
  // yet the row still reads completed.
  const Case cases[] = {
      {"older sequence in the same session is stale",
       {{"A", 5, 10, false, true}, {"A", 4, 3, false, false}},
       "A",
       5,
       10,
       false},
      {"same sequence again is stale", {{"A", 5, 10, false, true}, {"A", 5, 11, false, false}}, "A", 5, 10, false},
      {"higher sequence replaces", {{"A", 5, 10, false, true}, {"A", 6, 12, false, true}}, "A", 6, 12, false},
      {"another session always wins", {{"A", 5, 10, false, true}, {"B", 1, 2, false, true}}, "B", 1, 2, false},
      {"sessions compare byte for byte", {{"a", 5, 10, false, true}, {"A", 1, 2, false, true}}, "A", 1, 2, false},
      {"two empty sessions are the same session",
       {{"", 3, 10, false, true}, {"", 2, 1, false, false}},
       "",
       3,
       10,
       false},
      {"finished stays finished", {{"A", 1, 19, true, true}, {"A", 2, 4, false, true}}, "A", 2, 4, true},
      {"finished stays finished across sessions",
       {{"A", 1, 19, true, true}, {"B", 1, 0, false, true}},
       "B",
       1,
       0,
       true},
      {"back to an older session after another",
       {{"A", 9, 9, false, true}, {"B", 1, 1, false, true}, {"A", 2, 2, false, true}},
       "A",
       2,
       2,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset a scenario would inherit the previous row. The first one leaves A/5, so
    // the opening A/5 write of the second would be refused instead of applied.
    ASSERT_TRUE(repo.ClearForChapters(ctx, manga, {ch1}));
    for (const auto& w : c.writes) {
      auto r = repo.Upsert(ctx, write(w.session, w.seq, w.page, w.completed));
      // A stale write is a successful result with applied set to false; an error here means the
      // storage call itself failed.
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(r->applied, w.applied) << "write " << w.session << "/" << w.seq;
    }
    auto got = repo.GetByChapter(ctx, manga, ch1);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->reader_session_id, c.session);
    EXPECT_EQ(got->client_sequence, c.seq);
    EXPECT_EQ(got->page_index, c.page);
    EXPECT_EQ(got->completed, c.completed);
    EXPECT_EQ(got->device_name, "Phone " + c.session);
  }
}

TEST_F(ProgressRepositoryTest, StaleWriteReturnsStoredRowUnchanged) {
  auto first = repo.Upsert(ctx, write("A", 5, 10));
  ASSERT_TRUE(first);
  auto stale = repo.Upsert(ctx, write("A", 4, 3));
  ASSERT_TRUE(stale);
  // The caller gets the winning row back, so a lagging reader learns page 10 at sequence 5 from
  // the same call.
  EXPECT_FALSE(stale->applied);
  EXPECT_EQ(stale->row.client_sequence, 5);
  EXPECT_EQ(stale->row.page_index, 10);
  EXPECT_EQ(stale->row.updated_at, first->row.updated_at);
  EXPECT_EQ(stale->row.id, first->row.id);
}

TEST_F(ProgressRepositoryTest, ManualCorrection) {
  ASSERT_TRUE(repo.Upsert(ctx, write("A", 9, 19, true)));
  // The row starts at sequence 9 and completed, the state an ordinary write from session A could
  // neither rewind nor unfinish.
  ASSERT_TRUE(repo.UpsertForced(ctx, manga, ch1, 3, false));
  auto got = repo.GetByChapter(ctx, manga, ch1);
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->completed) << "a correction may clear the finished state";
  EXPECT_EQ(got->page_index, 3);
  EXPECT_EQ(got->scroll_ratio, 0);
  // The correction takes over the session name, which is what lets session A continue: its next
  // write meets a different session, so sequences are not compared.
  EXPECT_EQ(got->reader_session_id, "manual-override");
  EXPECT_EQ(got->client_sequence, 0);
  EXPECT_EQ(got->device_name, "");

  // Session A wrote sequence 9 before the correction; its sequence 1 now applies.
  auto r = repo.Upsert(ctx, write("A", 1, 5));
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->applied);
  EXPECT_EQ(r->row.page_index, 5);

  // A correction on a chapter without a row creates it.
  int64_t ch2 = AddChapter(*f.db, manga, "2", 2, 10);
  ASSERT_TRUE(repo.UpsertForced(ctx, manga, ch2, 9, true));
  auto second = repo.GetByChapter(ctx, manga, ch2);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->completed);
}

TEST_F(ProgressRepositoryTest, WriteForUnknownChapterFails) {
  // No chapter has id 999, so this must surface as an error, not as a write that was merely not
  // applied, and must leave no row behind.
  auto r = repo.Upsert(ctx, write("A", 1, 1, false, 999));
  EXPECT_FALSE(r);
  EXPECT_TRUE(repo.GetByChapter(ctx, manga, 999).error().Is(ErrorKind::NotFound));
}

// Two readers in one session race: one thread sends odd sequences upwards,
// the other even sequences downwards from the highest. Whatever the
// interleaving, the stored row ends at the highest sequence, and no answer
// ever reports a row older than the write it judged.
TEST_F(ProgressRepositoryTest, RacingWritesKeepTheHighestSequence) {
  constexpr int kN = 150;
  // One list per thread, so the threads share no vector and need no lock; the lists are read after
  // both joins.
  std::vector<std::string> failures[2];
  auto run = [&](int t) {
    for (int i = 0; i < kN; ++i) {
      // With kN at 150, thread 0 sends 1, 3, up to 299 and thread 1 sends 300, 298, down to 2. The
      // sets do not overlap, and 300 is the expected survivor.
      int64_t seq = t == 0 ? 2 * i + 1 : 2 * (kN - i);
      // The page repeats the sequence, so a row mixing columns of two writes shows up as a
      // mismatch.
      auto r = repo.Upsert(ctx, write("A", seq, seq));
      if (!r) {
        failures[t].push_back(r.error().message);
        continue;
      }
      if (r->row.page_index != r->row.client_sequence) failures[t].push_back("torn row");
      if (r->applied && r->row.client_sequence != seq) failures[t].push_back("applied but another row returned");
      if (!r->applied && r->row.client_sequence < seq) failures[t].push_back("refused a newer write");
    }
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  // The message is evaluated on failure, when at least one list has an entry, so front() is not
  // called on an empty one.
  EXPECT_TRUE(failures[0].empty() && failures[1].empty())
      << (failures[0].empty() ? failures[1].front() : failures[0].front());
  auto got = repo.GetByChapter(ctx, manga, ch1);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->client_sequence, 2 * kN);
  EXPECT_EQ(got->page_index, 2 * kN);
}

TEST_F(ProgressRepositoryTest, ResumePoint) {
  int64_t ch3 = AddChapter(*f.db, manga, "3", 3, 10);
  int64_t ch5 = AddChapter(*f.db, manga, "5", 5, 10);
  int64_t extra = AddChapter(*f.db, manga, "Extra", std::nullopt, 10);
  auto at = [&](int64_t ch, bool completed, const std::string& when) {
    ASSERT_TRUE(repo.UpsertForced(ctx, manga, ch, 1, completed));
    // The timestamp is set after the write, so the chosen value stands whatever time the write
    // stored.
    SetColumn(*f.db, "reading_progress", "updated_at", when, "chapter_id = " + std::to_string(ch));
  };
  // A series without progress has no resume point and reports NotFound, not an empty row.
  EXPECT_TRUE(repo.LatestForManga(ctx, manga).error().Is(ErrorKind::NotFound));

  // An unfinished chapter wins over a finished one touched later.
  at(ch3, true, "2026-01-02T00:00:00.000Z");
  at(ch5, false, "2026-01-01T00:00:00.000Z");
  auto got = repo.LatestForManga(ctx, manga);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->chapter_id, ch5);
  EXPECT_EQ(got->chapter_key, "5");

  // All finished: the furthest, whatever the times; unnumbered ones come last.
  at(ch5, true, "2026-01-01T00:00:00.000Z");
  at(extra, true, "2026-01-03T00:00:00.000Z");
  got = repo.LatestForManga(ctx, manga);
  ASSERT_TRUE(got);
  // Chapter 5 beats chapter 3 by number, and beats the extra chapter although that one has the
  // latest time.
  EXPECT_EQ(got->chapter_id, ch5);

  // Among unfinished ones the most recent.
  at(ch1, false, "2026-01-04T00:00:00.000Z");
  at(ch3, false, "2026-01-05T00:00:00.000Z");
  got = repo.LatestForManga(ctx, manga);
  ASSERT_TRUE(got);
  // Chapters 5 and the extra one are still finished, leaving chapters 1 and 3; the later time,
  // January 5, picks chapter 3.
  EXPECT_EQ(got->chapter_id, ch3);
}

TEST_F(ProgressRepositoryTest, HistoryAndLastRead) {
  int64_t other = AddManga(*f.db, "Akira", "Akira/cover.jpg");
  {
    // 205 chapters with progress, one timestamp each, newest last.
    auto c = f.db->Acquire();
    // The inserts share one transaction, and the enclosing block drops the connection handle
    // before the repository is used again.
    auto tx = c.Begin();
    ASSERT_TRUE(tx);
    for (int i = 0; i < 205; ++i) {
      ASSERT_TRUE(
          c.Run("INSERT INTO chapters (manga_id, chapter_key, chapter_number, directory_path) "
                "VALUES (?, ?, ?, '')",
                other, "k" + std::to_string(i), double(i)));
      // LastInsertId is read while the arguments are evaluated, so it still refers to the chapter
      // inserted just above. Zero padding makes text order match time order: i = 204 gives second
      // 3 and millisecond 204, hence 00:00:03.204.
      ASSERT_TRUE(
          c.Run("INSERT INTO reading_progress (manga_id, chapter_id, page_index, updated_at) "
                "VALUES (?, ?, ?, ?)",
                other, c.LastInsertId(), i, fmt::format("2026-02-01T00:00:{:02d}.{:03d}Z", i / 60, i % 1000)));
    }
    ASSERT_TRUE(tx->Commit());
  }
  ASSERT_TRUE(repo.Upsert(ctx, write("A", 1, 4)));  // now: newer than every other row

  // There are 206 progress rows by now, so a result of 200 proves the cap. Zero and negative
  // limits give the same 200 as an oversized one.
  for (int limit : {0, 1000, -1}) {
    auto h = repo.RecentHistory(ctx, limit);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->size(), 200u) << limit;
  }
  auto h = repo.RecentHistory(ctx, 3);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->size(), 3u);
  EXPECT_EQ((*h)[0].manga_title, "Berserk");
  // The flag follows the cover path given to AddManga: Berserk was added without one, Akira with
  // one.
  EXPECT_FALSE((*h)[0].cover_set);
  EXPECT_EQ((*h)[0].chapter_key, "1");
  EXPECT_EQ((*h)[0].page_index, 4);
  EXPECT_EQ((*h)[1].manga_title, "Akira");
  EXPECT_TRUE((*h)[1].cover_set);
  EXPECT_EQ((*h)[1].chapter_key, "k204");
  EXPECT_EQ((*h)[2].chapter_key, "k203");

  auto last = repo.LastReadByManga(ctx);
  ASSERT_TRUE(last);
  // One entry per series, holding its newest time: 205 rows collapse to that of k204.
  ASSERT_EQ(last->size(), 2u);
  EXPECT_EQ(last->at(other), "2026-02-01T00:00:03.204Z");
  EXPECT_EQ(last->at(manga), (*h)[0].updated_at);
}

TEST_F(ProgressRepositoryTest, ListAndClear) {
  int64_t ch2 = AddChapter(*f.db, manga, "2", 2);
  int64_t ch3 = AddChapter(*f.db, manga, "3", 3);
  for (int64_t ch : {ch1, ch2, ch3}) ASSERT_TRUE(repo.UpsertForced(ctx, manga, ch, 0, false));
  // The id 12345 matches no chapter and must not make the call fail or stop the other two from
  // being cleared.
  ASSERT_TRUE(repo.ClearForChapters(ctx, manga, {ch2, ch3, 12345}));
  auto rows = repo.ListForManga(ctx, manga);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].chapter_id, ch1);
}

}  // namespace
}  // namespace korvel::repository
