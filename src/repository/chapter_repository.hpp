#pragma once
// Chapters and their pages (tables chapters, pages).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "repository/manga_repository.hpp"
#include "repository/page_repository.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
class Stmt;
}  // namespace korvel::database

namespace korvel::repository {

struct Chapter {
  int64_t ID = 0;
  int64_t MangaID = 0;
  std::string ChapterKey;
  std::optional<double> ChapterNumber;  // absent for keys without a number
  std::string Volume;
  std::string Title;
  std::string DirectoryPath;  // relative to the library root: "<series>/<chapter>"
  int PageCount = 0;
  std::string PublishedAt;
  std::string DownloadedAt;
  std::string CreatedAt;
  std::string UpdatedAt;
};

inline constexpr std::string_view kChapterColumns =
    "id, manga_id, chapter_key, chapter_number, volume, title, directory_path, page_count, "
    "published_at, downloaded_at, created_at, updated_at";
Chapter scanChapter(const database::Stmt& st, int first = 0);

class ChapterRepository {
 public:
  explicit ChapterRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  Result<Chapter> GetByID(const util::Context& ctx, int64_t id);
  Result<Chapter> GetByMangaAndKey(const util::Context& ctx, int64_t mangaID, std::string_view key);
  // Inserts by (series, key) or, when it exists, updates only chapter_number,
  // directory_path and updated_at. Returns the stored row.
  Result<Chapter> Upsert(const util::Context& ctx, const Chapter& c);
  // Reading order: numbered chapters by number, then unnumbered; ties by key bytes.
  Result<std::vector<Chapter>> ListByManga(const util::Context& ctx, int64_t mangaID);
  Result<void> Delete(const util::Context& ctx, int64_t id);
  // The non-empty scan stamps of the chapters of the series with this slug,
  // with each chapter's directory path (the folder the stamp was taken of).
  // Only the writes of a scan (WriteChapters, WriteSeries) store a stamp;
  // Upsert and ReplacePages empty it.
  struct ScanStamp {
    std::string directory_path;
    std::string stamp;
  };
  Result<std::vector<ScanStamp>> ScanStamps(const util::Context& ctx, std::string_view slug);

  // Atomically replaces every page of the chapter with pages (their
  // PageIndex, Filename, Width, Height, MimeType, FileSize, Checksum are
  // stored in the given order) and sets page_count.
  Result<void> ReplacePages(const util::Context& ctx, int64_t chapterID, const std::vector<Page>& pages);
  // Upsert followed by ReplacePages for each entry, in order, all in one
  // transaction where each chapter is its own savepoint (what a scan does for
  // a run of chapter folders, at a fraction of the commits). On a failure the
  // chapters before it stay written, the failing one is undone, *failed says
  // which one and whether its page step failed, and the bare cause is returned.
  struct ChapterWrite {
    Chapter chapter;
    std::vector<Page> pages;
    std::string stamp;  // the scan stamp stored with the chapter; empty when unknown
  };
  struct WriteFailure {
    size_t index = 0;
    bool inPages = false;
  };
  Result<std::vector<Chapter>> WriteChapters(const util::Context& ctx, const std::vector<ChapterWrite>& writes,
                                             WriteFailure* failed = nullptr);
  // Several series in one transaction, in order: each series is upserted as
  // MangaRepository::Upsert does (the stored row written back to `manga`)
  // unless `upsert` is false (an earlier call wrote it and `manga.ID` is set),
  // then its chapters are written as WriteChapters does, under that series id.
  // On a failure what came before stays written, the failing chapter is
  // undone, *failed says where and the bare cause is returned.
  struct SeriesWrite {
    Manga manga;
    bool upsert = true;
    std::vector<ChapterWrite> chapters;
  };
  struct SeriesFailure {
    size_t series = 0;
    bool inManga = false;  // the series upsert failed; else `chapter` says which
    WriteFailure chapter;
  };
  Result<void> WriteSeries(const util::Context& ctx, std::vector<SeriesWrite>& series, SeriesFailure* failed = nullptr);
  Result<Page> GetPageByID(const util::Context& ctx, int64_t id);
  Result<std::vector<Page>> ListPages(const util::Context& ctx, int64_t chapterID);
  // "<directory_path>/<filename>" of every page of the series, in reading order.
  Result<std::vector<std::string>> PagePathsForManga(const util::Context& ctx, int64_t mangaID);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
