/*
 * Stores and queries reading positions, one row per series and chapter. A reader's write goes
 * through a transaction that reads the current row, drops the write if it is stale, and otherwise
 * upserts and reads the result back. Manual corrections bypass that check with a single statement
 * and leave a session id that lets the next reader write through. The queries use read connections
 * and share a column list and one row reader, except for the history and the last-read summary,
 * which select their own columns.
 */
#include "repository/progress_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

#define KR_NOW KORVEL_SQL_NOW
// The order is fixed by scanProgress, which reads columns 0 to 9 by position; kLatest appends
// chapter_key as column 10.
#define KR_PROGRESS_COLS                                                              \
  "rp.id, rp.manga_id, rp.chapter_id, rp.page_index, rp.scroll_ratio, rp.completed, " \
  "rp.reader_session_id, rp.client_sequence, rp.updated_at, rp.device_name"

constexpr const char* kSelectOne =
    "SELECT " KR_PROGRESS_COLS " FROM reading_progress rp WHERE rp.manga_id = ? AND rp.chapter_id = ?";

// On conflict the position follows the new write, even backwards, but completed is the OR of both
// sides: a stored 1 with an incoming 0 stays 1.
constexpr const char* kUpsert =
    "INSERT INTO reading_progress (manga_id, chapter_id, page_index, scroll_ratio, completed, "
    "reader_session_id, client_sequence, device_name, updated_at) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, " KR_NOW
    ") "
    "ON CONFLICT(manga_id, chapter_id) DO UPDATE SET "
    "page_index = excluded.page_index, scroll_ratio = excluded.scroll_ratio, "
    "completed = CASE WHEN reading_progress.completed = 1 OR excluded.completed = 1 THEN 1 ELSE 0 END, "
    "reader_session_id = excluded.reader_session_id, client_sequence = excluded.client_sequence, "
    "device_name = excluded.device_name, updated_at = excluded.updated_at";

// Here completed is overwritten rather than combined, so a stored 1 can become 0. The session text
// repeats kManualOverrideSession and must change with it.
constexpr const char* kUpsertForced =
    "INSERT INTO reading_progress (manga_id, chapter_id, page_index, scroll_ratio, completed, "
    "reader_session_id, client_sequence, device_name, updated_at) "
    "VALUES (?, ?, ?, 0, ?, 'manual-override', 0, '', " KR_NOW
    ") "
    "ON CONFLICT(manga_id, chapter_id) DO UPDATE SET "
    "page_index = excluded.page_index, scroll_ratio = 0, completed = excluded.completed, "
    "reader_session_id = 'manual-override', client_sequence = 0, device_name = '', "
    "updated_at = excluded.updated_at";

// Unfinished first (most recent wins); among finished rows the highest
// chapter number, unnumbered chapters after numbered ones, then the most recent.
constexpr const char* kLatest = "SELECT " KR_PROGRESS_COLS
                                ", c.chapter_key FROM reading_progress rp "
                                "JOIN chapters c ON c.id = rp.chapter_id WHERE rp.manga_id = ? "
                                "ORDER BY rp.completed ASC, "
                                "CASE WHEN rp.completed = 1 AND c.chapter_number IS NULL THEN 1 ELSE 0 END ASC, "
                                "CASE WHEN rp.completed = 1 THEN c.chapter_number END DESC, "
                                "rp.updated_at DESC, rp.id DESC LIMIT 1";

// Inner joins leave out progress whose series or chapter row does not exist. The cover test comes
// back as 0 or 1, so the path itself is not fetched, and rp.id settles the order of equal
// timestamps.
constexpr const char* kHistory =
    "SELECT rp.manga_id, m.title, m.cover_path != '', rp.chapter_id, c.chapter_key, rp.page_index, "
    "rp.scroll_ratio, rp.completed, rp.updated_at FROM reading_progress rp "
    "JOIN mangas m ON m.id = rp.manga_id JOIN chapters c ON c.id = rp.chapter_id "
    "ORDER BY rp.updated_at DESC, rp.id DESC LIMIT ?";

constexpr const char* kClear = "DELETE FROM reading_progress WHERE manga_id = ? AND chapter_id = ?";
constexpr const char* kListForManga = "SELECT " KR_PROGRESS_COLS " FROM reading_progress rp WHERE rp.manga_id = ?";
// Grouping gives one row per series, so LastReadByManga sets each map key once; a series without
// progress has no key.
constexpr const char* kLastRead = "SELECT manga_id, MAX(updated_at) FROM reading_progress GROUP BY manga_id";

ReadingProgress scanProgress(const database::Stmt& s) {
  ReadingProgress p;
  p.id = s.Int(0);
  p.manga_id = s.Int(1);
  p.chapter_id = s.Int(2);
  p.page_index = s.Int(3);
  p.scroll_ratio = s.Double(4);
  p.completed = s.Int(5) != 0;
  p.reader_session_id = s.Text(6);
  p.client_sequence = s.Int(7);
  p.updated_at = s.Text(8);
  p.device_name = s.Text(9);
  return p;
}

// A missing row is an empty optional rather than an error, so Upsert can treat it as a first write
// and GetByChapter can turn it into NoRows. It works on the caller's connection, which keeps it
// inside Upsert's transaction.
Result<std::optional<ReadingProgress>> selectOne(database::Conn& c, int64_t manga_id, int64_t chapter_id) {
  auto st = TRY(c.Prepare(kSelectOne));
  st.BindAll(manga_id, chapter_id);
  if (!TRY(st.Step())) return std::optional<ReadingProgress>{};
  return std::optional<ReadingProgress>{scanProgress(st)};
}

}  // namespace

Result<ProgressWrite> ProgressRepository::Upsert(const util::Context& ctx, const ReadingProgress& p) {
  auto c = db_->Acquire();
  auto tx = TRY_WRAP(c.Begin(), "upsert progress");
  auto cur = TRY_WRAP(selectOne(c, p.manga_id, p.chapter_id), "upsert progress");
  // Sequences are compared only within one session. With session A stored at sequence 7, A sending
  // 7 or 5 is stale and A sending 8 is written; session B sending 1 is written too, because its
  // numbering is its own.
  if (cur && cur->reader_session_id == p.reader_session_id && cur->client_sequence >= p.client_sequence) {
    TRY_WRAP(tx.Commit(), "upsert progress");
    // Nothing was written on this path; the caller gets the row that stands.
    return ProgressWrite{false, std::move(*cur)};
  }
  TRY_WRAP(c.Run(kUpsert, p.manga_id, p.chapter_id, p.page_index, p.scroll_ratio, p.completed, p.reader_session_id,
                 p.client_sequence, p.device_name),
           "upsert progress");
  // The stored row can differ from p: completed may have stayed 1, and id and updated_at come from
  // the database.
  auto stored = TRY_WRAP(selectOne(c, p.manga_id, p.chapter_id), "upsert progress");
  if (!stored) return NoRows("upsert progress");
  TRY_WRAP(tx.Commit(), "upsert progress");
  return ProgressWrite{true, std::move(*stored)};
}

Result<void> ProgressRepository::UpsertForced(const util::Context& ctx, int64_t manga_id, int64_t chapter_id,
                                              int64_t page_index, bool completed) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kUpsertForced, manga_id, chapter_id, page_index, completed),
           "force-set progress for manga {} chapter {}", manga_id, chapter_id);
  return Ok();
}

Result<void> ProgressRepository::ClearForChapters(const util::Context& ctx, int64_t manga_id,
                                                  const std::vector<int64_t>& chapter_ids) {
  auto c = db_->Acquire();
  // An empty list succeeds without running a statement.
  for (int64_t id : chapter_ids) {
    TRY_WRAP(c.Run(kClear, manga_id, id), "clear progress for manga {} chapter {}", manga_id, id);
  }
  return Ok();
}

Result<ReadingProgress> ProgressRepository::GetByChapter(const util::Context& ctx, int64_t manga_id,
                                                         int64_t chapter_id) {
  auto c = db_->Read();
  auto row = TRY_WRAP(selectOne(c, manga_id, chapter_id), "get progress for manga {} chapter {}", manga_id, chapter_id);
  if (!row) return NoRows();
  return std::move(*row);
}

// The query has no ORDER BY, so callers must not count on an order. A series without progress
// gives an empty vector, unlike LatestForManga, which reports NoRows.
Result<std::vector<ReadingProgress>> ProgressRepository::ListForManga(const util::Context& ctx, int64_t manga_id) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kListForManga), "list progress for manga {}", manga_id);
  st.Bind(1, manga_id);
  std::vector<ReadingProgress> out;
  while (TRY_WRAP(st.Step(), "list progress for manga {}", manga_id)) out.push_back(scanProgress(st));
  return out;
}

// The ordering lives in kLatest. With chapters 3 and 10 finished and chapter 2 unfinished, the
// result is chapter 2; once chapter 2 is finished as well, it is chapter 10, however recently the
// others were read.
Result<ReadingProgress> ProgressRepository::LatestForManga(const util::Context& ctx, int64_t manga_id) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kLatest), "latest progress for manga {}", manga_id);
  st.Bind(1, manga_id);
  if (!TRY_WRAP(st.Step(), "latest progress for manga {}", manga_id)) return NoRows();
  ReadingProgress p = scanProgress(st);
  p.chapter_key = st.Text(10);
  return p;
}

Result<std::vector<HistoryEntry>> ProgressRepository::RecentHistory(const util::Context& ctx, int limit) {
  // Out-of-range values fall back instead of being clamped: 501 gives 200, not 500. This also
  // keeps negative numbers from SQLite, which reads a negative LIMIT as no limit.
  if (limit < 1 || limit > 500) limit = 200;
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kHistory), "recent history");
  st.Bind(1, limit);
  std::vector<HistoryEntry> out;
  while (TRY_WRAP(st.Step(), "recent history")) {
    HistoryEntry e;
    // These positions belong to kHistory's own select list, not to KR_PROGRESS_COLS.
    e.manga_id = st.Int(0);
    e.manga_title = st.Text(1);
    e.cover_set = st.Int(2) != 0;
    e.chapter_id = st.Int(3);
    e.chapter_key = st.Text(4);
    e.page_index = st.Int(5);
    e.scroll_ratio = st.Double(6);
    e.completed = st.Int(7) != 0;
    e.updated_at = st.Text(8);
    out.push_back(std::move(e));
  }
  return out;
}

Result<std::map<int64_t, std::string>> ProgressRepository::LastReadByManga(const util::Context& ctx) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kLastRead), "last read by manga");
  std::map<int64_t, std::string> out;
  while (TRY_WRAP(st.Step(), "scan last read")) out[st.Int(0)] = st.Text(1);
  return out;
}

// Lists all the SQL texts defined above; a new one belongs here too.
StatementSet statements::Progress() {
  return {"progress", {kSelectOne, kUpsert, kUpsertForced, kLatest, kHistory, kClear, kListForManga, kLastRead}};
}

}  // namespace korvel::repository
