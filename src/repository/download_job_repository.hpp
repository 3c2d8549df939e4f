#pragma once
// The persistent download queue: one row per chapter to fetch, kept after it
// finishes as download history.
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

inline constexpr const char* kJobQueued = "queued";
inline constexpr const char* kJobRunning = "running";
inline constexpr const char* kJobCompleted = "completed";
inline constexpr const char* kJobFailed = "failed";
inline constexpr const char* kJobCancelled = "cancelled";

struct DownloadJob {
  int64_t id = 0;
  std::string provider_id;
  std::string remote_manga_id;
  std::string remote_chapter_id;
  std::string manga_title;
  std::string chapter_name;
  std::string source_language;
  std::string source_name;
  int64_t manga_id = 0;  // 0 until the job's series is known
  std::string status;
  int64_t progress_current = 0;
  int64_t progress_total = 0;
  int64_t attempts = 0;
  std::string error_message;
  std::string created_at;
  std::string started_at;
  std::string finished_at;
  std::string updated_at;
};

// A remote series with at least one completed download.
struct CompletedSourceRef {
  std::string provider_id;
  std::string remote_manga_id;
  std::string manga_title;
  std::string source_name;
};

class DownloadJobRepository {
 public:
  explicit DownloadJobRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // Inserts the job (status "queued" when empty) and fills it from the stored row.
  Result<void> Create(const util::Context& ctx, DownloadJob& job);
  Result<DownloadJob> GetByID(const util::Context& ctx, int64_t id);
  Result<std::vector<DownloadJob>> List(const util::Context& ctx);                                   // newest first
  Result<std::vector<DownloadJob>> ListByStatus(const util::Context& ctx, std::string_view status);  // oldest first
  Result<std::vector<CompletedSourceRef>> ListCompletedSourceRefs(const util::Context& ctx);
  Result<std::set<std::string>> ActiveOrCompletedChapterIDs(const util::Context& ctx, std::string_view provider_id,
                                                            std::string_view remote_manga_id);
  Result<int64_t> ClearFinished(const util::Context& ctx);
  // Moves a queued job to running. False when the job was not queued (already
  // taken by another worker, cancelled, or gone): the caller must not run it.
  Result<bool> MarkRunning(const util::Context& ctx, int64_t id);
  Result<void> UpdateProgress(const util::Context& ctx, int64_t id, int64_t current, int64_t total);
  Result<void> ResetProgress(const util::Context& ctx, int64_t id, int64_t total);
  Result<void> SetMangaID(const util::Context& ctx, int64_t id, int64_t manga_id);
  Result<void> MarkCompleted(const util::Context& ctx, int64_t id);
  Result<void> MarkFailed(const util::Context& ctx, int64_t id, std::string_view message);
  // No condition on the current status: callers check it.
  Result<void> RequeueForRetry(const util::Context& ctx, int64_t id);
  // Only a queued job is cancelled; any other state is left alone without error.
  Result<void> Cancel(const util::Context& ctx, int64_t id);
  Result<void> ClearForManga(const util::Context& ctx, int64_t manga_id, std::string_view manga_title);
  Result<int64_t> RequeueOrphanedRunning(const util::Context& ctx);

  // The queued or running job of one remote chapter, if any (the oldest when several).
  Result<std::optional<DownloadJob>> FindActive(const util::Context& ctx, std::string_view provider_id,
                                                std::string_view remote_manga_id, std::string_view remote_chapter_id);
  // Back to queued (error and finish time cleared) only from failed or
  // cancelled; false when the job was in another state or is unknown.
  Result<bool> RequeueFinished(const util::Context& ctx, int64_t id);
  // A running job whose run was cut short by our own shutdown goes back to
  // queued, its attempts and progress kept; false when it was not running.
  Result<bool> ReturnToQueue(const util::Context& ctx, int64_t id);
  // The provider of the first job to complete under exactly this series
  // title, if any job did.
  Result<std::optional<std::string>> FirstCompletedProvider(const util::Context& ctx, std::string_view manga_title);

 private:
  std::shared_ptr<database::Db> db_;
};

inline std::shared_ptr<DownloadJobRepository> NewDownloadJobRepository(std::shared_ptr<database::Db> db) {
  return std::make_shared<DownloadJobRepository>(std::move(db));
}

}  // namespace korvel::repository
