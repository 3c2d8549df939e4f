/*
 * Keeps the download queue in one table and moves jobs between states with single UPDATE
 * statements. A job is normally inserted as queued, taken by MarkRunning and ended by
 * MarkCompleted, MarkFailed or Cancel; the requeue calls bring it back. Some transitions carry the
 * expected status in their WHERE clause, so a job that has moved on in the meantime is left alone,
 * and those returning bool tell the caller whether a row changed. MarkCompleted, MarkFailed and
 * RequeueForRetry match on the id alone. Finished rows stay as history for the duplicate check and
 * the source lookups until they are cleared.
 */
#include "repository/download_job_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

#define KR_NOW KORVEL_SQL_NOW
// scanJob reads these columns by position, from 0 for id to 17 for updated_at. A column added,
// removed or moved here needs the same change there.
#define KR_JOB_COLS                                                                                   \
  "id, provider_id, remote_manga_id, remote_chapter_id, manga_title, chapter_name, source_language, " \
  "source_name, manga_id, status, progress_current, progress_total, attempts, error_message, "        \
  "created_at, started_at, finished_at, updated_at"

constexpr const char* kInsert =
    "INSERT INTO download_jobs (provider_id, remote_manga_id, remote_chapter_id, manga_title, "
    "chapter_name, source_language, source_name, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kByID = "SELECT " KR_JOB_COLS " FROM download_jobs WHERE id = ?";
constexpr const char* kList = "SELECT " KR_JOB_COLS " FROM download_jobs ORDER BY created_at DESC, id DESC";
// Runs in the opposite direction to kList, so a caller working through the queued jobs meets the
// longest waiting one first. The id settles equal creation times.
constexpr const char* kListByStatus =
    "SELECT " KR_JOB_COLS " FROM download_jobs WHERE status = ? ORDER BY created_at ASC, id ASC";
// The group's title comes from its most recent job so a renamed series shows its current name.
constexpr const char* kCompletedSourceRefs =
    "SELECT g.provider_id, g.remote_manga_id, j.manga_title, g.source_name FROM "
    "(SELECT provider_id, remote_manga_id, MAX(source_name) AS source_name, "
    "MAX(id) AS last_id FROM download_jobs WHERE status = 'completed' "
    "GROUP BY provider_id, remote_manga_id) g "
    "JOIN download_jobs j ON j.id = g.last_id ORDER BY g.last_id DESC";
// Failed and cancelled jobs are left out, so their chapters do not count as present and can be
// queued again.
constexpr const char* kExistingChapterIDs =
    "SELECT remote_chapter_id FROM download_jobs WHERE provider_id = ? AND "
    "remote_manga_id = ? AND status IN ('queued','running','completed')";
constexpr const char* kClearFinished = "DELETE FROM download_jobs WHERE status IN ('completed','failed','cancelled')";
// The status test and the change are one statement, so when two workers try the same id the second
// finds it no longer queued and changes no row. attempts goes up here and not on a requeue, so it
// counts started runs.
constexpr const char* kMarkRunning =
    "UPDATE download_jobs SET status = 'running', attempts = attempts + 1, started_at = " KR_NOW
    ", updated_at = " KR_NOW " WHERE id = ? AND status = 'queued'";
// MAX keeps the bar from moving backwards when reports arrive out of order: with 7 stored, a
// report of 5 leaves 7. The total is stored as given. Only kResetProgress lowers the count.
constexpr const char* kUpdateProgress =
    "UPDATE download_jobs SET progress_current = MAX(progress_current, ?), progress_total = ?, "
    "updated_at = " KR_NOW " WHERE id = ?";
constexpr const char* kResetProgress =
    "UPDATE download_jobs SET progress_current = 0, progress_total = ?, updated_at = " KR_NOW " WHERE id = ?";
constexpr const char* kSetMangaID = "UPDATE download_jobs SET manga_id = ?, updated_at = " KR_NOW " WHERE id = ?";
// Empties error_message because a job that failed and was requeued by another path may still carry
// text from an earlier run.
constexpr const char* kMarkCompleted =
    "UPDATE download_jobs SET status = 'completed', error_message = '', finished_at = " KR_NOW ", updated_at = " KR_NOW
    " WHERE id = ?";
constexpr const char* kMarkFailed =
    "UPDATE download_jobs SET status = 'failed', error_message = ?, finished_at = " KR_NOW ", updated_at = " KR_NOW
    " WHERE id = ?";
// Attempts, started_at and the progress counters are kept. A retry that begins from the first page
// needs ResetProgress, since kUpdateProgress would otherwise hold the old, higher count.
constexpr const char* kRequeue =
    "UPDATE download_jobs SET status = 'queued', error_message = '', finished_at = '', "
    "updated_at = " KR_NOW " WHERE id = ?";
// The status test keeps a job that a worker has just taken from being marked cancelled while its
// download goes on.
constexpr const char* kCancel = "UPDATE download_jobs SET status = 'cancelled', finished_at = " KR_NOW
                                ", updated_at = " KR_NOW " WHERE id = ? AND status = 'queued'";
// The title is matched as well because a queued job can still have manga_id 0, when its series is
// not yet known.
constexpr const char* kCancelForManga =
    "UPDATE download_jobs SET status = 'cancelled', finished_at = " KR_NOW ", updated_at = " KR_NOW
    " WHERE status = 'queued' AND (manga_id = ? OR manga_title = ?)";
constexpr const char* kClearForManga =
    "DELETE FROM download_jobs WHERE status IN ('completed','failed','cancelled') "
    "AND (manga_id = ? OR manga_title = ?)";
// Takes all running rows without asking who runs them, so it belongs where no worker is active.
// Otherwise a job in progress would be queued and could be taken a second time.
constexpr const char* kRequeueOrphaned =
    "UPDATE download_jobs SET status = 'queued', updated_at = " KR_NOW " WHERE status = 'running'";
constexpr const char* kFindActive = "SELECT " KR_JOB_COLS
                                    " FROM download_jobs WHERE provider_id = ? AND remote_manga_id = ? AND "
                                    "remote_chapter_id = ? AND status IN ('queued','running') ORDER BY id ASC LIMIT 1";
// Makes the same change as kRequeue but checks the state in the statement itself, so a job that is
// already queued or running is not reset by a late request.
constexpr const char* kRequeueFinished =
    "UPDATE download_jobs SET status = 'queued', error_message = '', finished_at = '', "
    "updated_at = " KR_NOW " WHERE id = ? AND status IN ('failed','cancelled')";
// The status test protects a result: a job that completed or failed just before the call keeps
// that state.
constexpr const char* kReturnToQueue =
    "UPDATE download_jobs SET status = 'queued', updated_at = " KR_NOW " WHERE id = ? AND status = 'running'";
// The stored times are text with fixed-width fields from year to milliseconds, so sorting them as
// text sorts them by time.
constexpr const char* kFirstCompletedProvider =
    "SELECT provider_id FROM download_jobs WHERE status = 'completed' AND manga_title = ? "
    "ORDER BY finished_at ASC, id ASC LIMIT 1";

DownloadJob scanJob(const database::Stmt& s) {
  DownloadJob j;
  j.id = s.Int(0);
  j.provider_id = s.Text(1);
  j.remote_manga_id = s.Text(2);
  j.remote_chapter_id = s.Text(3);
  j.manga_title = s.Text(4);
  j.chapter_name = s.Text(5);
  j.source_language = s.Text(6);
  j.source_name = s.Text(7);
  j.manga_id = s.Int(8);
  j.status = s.Text(9);
  j.progress_current = s.Int(10);
  j.progress_total = s.Int(11);
  j.attempts = s.Int(12);
  j.error_message = s.Text(13);
  j.created_at = s.Text(14);
  j.started_at = s.Text(15);
  j.finished_at = s.Text(16);
  j.updated_at = s.Text(17);
  return j;
}

// Runs the statement to its end, so parameters must be bound before the call. If a step fails, the
// rows read so far are dropped and only the error is returned.
Result<std::vector<DownloadJob>> scanJobs(database::Stmt& st) {
  std::vector<DownloadJob> out;
  while (TRY_WRAP(st.Step(), "scan download job")) out.push_back(scanJob(st));
  return out;
}

}  // namespace

// Reads the row back so that job receives its id and the values the database filled in. The insert
// does not name manga_id, attempts or the progress fields, so values the caller set there are not
// stored and are overwritten by those of the new row.
Result<void> DownloadJobRepository::Create(const util::Context& ctx, DownloadJob& job) {
  int64_t id = 0;
  {
    auto c = db_->Acquire();
    TRY_WRAP(
        c.Run(kInsert, job.provider_id, job.remote_manga_id, job.remote_chapter_id, job.manga_title, job.chapter_name,
              job.source_language, job.source_name, job.status.empty() ? std::string(kJobQueued) : job.status),
        "insert download job");
    id = c.LastInsertId();
    // SQLite reports 0 as the last insert id on a connection that has not inserted a row, so there
    // would be nothing to read back.
    if (id <= 0) return Errorf("read inserted download job id: no id");
  }
  job = TRY(GetByID(ctx, id));
  return Ok();
}

Result<DownloadJob> DownloadJobRepository::GetByID(const util::Context& ctx, int64_t id) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kByID), "scan download job");
  st.Bind(1, id);
  if (!TRY_WRAP(st.Step(), "scan download job")) return NoRows("scan download job");
  return scanJob(st);
}

Result<std::vector<DownloadJob>> DownloadJobRepository::List(const util::Context& ctx) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kList), "list download jobs");
  return scanJobs(st);
}

Result<std::vector<DownloadJob>> DownloadJobRepository::ListByStatus(const util::Context& ctx,
                                                                     std::string_view status) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kListByStatus), "list download jobs by status \"{}\"", status);
  st.Bind(1, status);
  // The error from scanJobs does not say which listing failed, so the status is added here.
  auto jobs = scanJobs(st);
  if (!jobs) return Wrap(jobs.error(), "list download jobs by status \"{}\"", status);
  return jobs;
}

// Gives one entry per provider and remote series, the one with the highest job id first. If jobs 4
// and 9 completed for one series, last_id is 9 and the title comes from job 9. source_name is the
// greatest text among both, so a filled name wins over an empty one.
Result<std::vector<CompletedSourceRef>> DownloadJobRepository::ListCompletedSourceRefs(const util::Context& ctx) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kCompletedSourceRefs), "list completed source refs");
  std::vector<CompletedSourceRef> out;
  while (TRY_WRAP(st.Step(), "scan source ref")) out.push_back({st.Text(0), st.Text(1), st.Text(2), st.Text(3)});
  return out;
}

Result<std::set<std::string>> DownloadJobRepository::ActiveOrCompletedChapterIDs(const util::Context& ctx,
                                                                                 std::string_view provider_id,
                                                                                 std::string_view remote_manga_id) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kExistingChapterIDs), "list existing chapter jobs");
  st.BindAll(provider_id, remote_manga_id);
  // A chapter can have several matching jobs, for example one completed and one queued again; the
  // set keeps its id once.
  std::set<std::string> out;
  while (TRY_WRAP(st.Step(), "scan chapter job id")) out.insert(st.Text(0));
  return out;
}

Result<int64_t> DownloadJobRepository::ClearFinished(const util::Context& ctx) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kClearFinished), "clear finished download jobs");
  // The count belongs to the last statement on this connection, so it is read before the writer is
  // given up.
  return static_cast<int64_t>(c.Changes());
}

Result<bool> DownloadJobRepository::MarkRunning(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kMarkRunning, id), "mark download job {} running", id);
  return c.Changes() > 0;
}

Result<void> DownloadJobRepository::UpdateProgress(const util::Context& ctx, int64_t id, int64_t current,
                                                   int64_t total) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kUpdateProgress, current, total, id), "update download job {} progress", id);
  return Ok();
}

Result<void> DownloadJobRepository::ResetProgress(const util::Context& ctx, int64_t id, int64_t total) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kResetProgress, total, id), "reset download job {} progress", id);
  return Ok();
}

Result<void> DownloadJobRepository::SetMangaID(const util::Context& ctx, int64_t id, int64_t manga_id) {
  auto c = db_->Acquire();
  // Values are bound in the order of the question marks, so the series id comes first although the
  // method takes the job id first. Both are int64_t, so a swap would still compile.
  TRY_WRAP(c.Run(kSetMangaID, manga_id, id), "set manga id on download job {}", id);
  return Ok();
}

Result<void> DownloadJobRepository::MarkCompleted(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kMarkCompleted, id), "mark download job {} completed", id);
  return Ok();
}

Result<void> DownloadJobRepository::MarkFailed(const util::Context& ctx, int64_t id, std::string_view message) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kMarkFailed, message, id), "mark download job {} failed", id);
  return Ok();
}

Result<void> DownloadJobRepository::RequeueForRetry(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRequeue, id), "requeue download job {}", id);
  return Ok();
}

Result<void> DownloadJobRepository::Cancel(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kCancel, id), "cancel download job {}", id);
  return Ok();
}

// The order of the two statements matters: queued jobs first become cancelled, and the delete then
// removes them with the finished ones. Of one queued, one running and one failed job, only the
// running one remains. Reversed, the queued job would stay behind as a cancelled row.
Result<void> DownloadJobRepository::ClearForManga(const util::Context& ctx, int64_t manga_id,
                                                  std::string_view manga_title) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kCancelForManga, manga_id, manga_title), "cancel queued jobs for manga {}", manga_id);
  TRY_WRAP(c.Run(kClearForManga, manga_id, manga_title), "clear download history for manga {}", manga_id);
  return Ok();
}

Result<int64_t> DownloadJobRepository::RequeueOrphanedRunning(const util::Context& ctx) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRequeueOrphaned), "requeue orphaned running jobs");
  return static_cast<int64_t>(c.Changes());
}

Result<std::optional<DownloadJob>> DownloadJobRepository::FindActive(const util::Context& ctx,
                                                                     std::string_view provider_id,
                                                                     std::string_view remote_manga_id,
                                                                     std::string_view remote_chapter_id) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kFindActive), "find active download job");
  st.BindAll(provider_id, remote_manga_id, remote_chapter_id);
  // Having no active job is a normal answer, so it is an empty optional and not the NotFound error
  // GetByID gives.
  if (!TRY_WRAP(st.Step(), "find active download job")) return std::optional<DownloadJob>();
  return std::optional<DownloadJob>(scanJob(st));
}

Result<bool> DownloadJobRepository::RequeueFinished(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRequeueFinished, id), "requeue download job {}", id);
  return c.Changes() > 0;
}

Result<bool> DownloadJobRepository::ReturnToQueue(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kReturnToQueue, id), "return download job {} to the queue", id);
  return c.Changes() > 0;
}

Result<std::optional<std::string>> DownloadJobRepository::FirstCompletedProvider(const util::Context& ctx,
                                                                                 std::string_view manga_title) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kFirstCompletedProvider), "find first completed provider");
  st.Bind(1, manga_title);
  if (!TRY_WRAP(st.Step(), "find first completed provider")) return std::optional<std::string>();
  return std::optional<std::string>(st.Text(0));
}

// PrepareStatements checks only what is listed here. A new constant left out would show an SQL
// mistake only when its method is first called.
StatementSet statements::DownloadJobs() {
  return {"download job",
          {kInsert,
           kByID,
           kList,
           kListByStatus,
           kCompletedSourceRefs,
           kExistingChapterIDs,
           kClearFinished,
           kMarkRunning,
           kUpdateProgress,
           kResetProgress,
           kSetMangaID,
           kMarkCompleted,
           kMarkFailed,
           kRequeue,
           kCancel,
           kCancelForManga,
           kClearForManga,
           kRequeueOrphaned,
           kFindActive,
           kRequeueFinished,
           kReturnToQueue,
           kFirstCompletedProvider}};
}

}  // namespace korvel::repository
