#pragma once
// The integrity check: compares the library index with the files on disk and
// lists chapter folders that disappeared, page files that are missing, and
// page files that are empty or not images. One run at a time, in the
// background; the report of the last finished run is kept in memory.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "util/context.hpp"

namespace korvel::repository {
class MangaRepository;
class ChapterRepository;
class FollowRepository;
}  // namespace korvel::repository

namespace korvel::integrity {

inline constexpr std::string_view kChapterMissing = "chapter_missing";
inline constexpr std::string_view kPagesMissing = "pages_missing";
inline constexpr std::string_view kUnreadable = "unreadable";

struct Issue {
  int64_t MangaID = 0;
  std::string MangaTitle;
  int64_t ChapterID = 0;
  std::string ChapterKey;
  std::string Kind;
  std::string Detail;
  bool CanRedownload = false;
};

struct Report {
  std::string StartedAt;  // local time, RFC 3339 with seconds and offset
  std::string FinishedAt;
  int ChaptersChecked = 0;
  int PagesChecked = 0;
  std::vector<Issue> Issues;
  // Set when the run could not look at the library at all (the series could
  // not be listed): an empty report must not pass for a healthy library.
  std::string Error;
};

struct Status {
  bool Running = false;
  std::optional<Report> Last;
};

class Checker {
 public:
  // follows may be null: then no chapter can be downloaded again.
  Checker(std::string libraryDir, std::shared_ptr<repository::MangaRepository> mangas,
          std::shared_ptr<repository::ChapterRepository> chapters,
          std::shared_ptr<repository::FollowRepository> follows);
  ~Checker();  // waits for a run in progress
  Checker(const Checker&) = delete;
  Checker& operator=(const Checker&) = delete;

  // Starts a run on its own thread; false when one is already running.
  bool Start(util::Context ctx);
  Status GetStatus();
  // Waits for the run in progress, if any.
  void Wait();

  // One run, on the caller's thread.
  Report Run(const util::Context& ctx);

  const std::string LibraryDir;
  // Called before each chapter is looked at (tests hold a run there).
  std::function<void()> BeforeChapter;

 private:
  std::shared_ptr<repository::MangaRepository> mangas_;
  std::shared_ptr<repository::ChapterRepository> chapters_;
  std::shared_ptr<repository::FollowRepository> follows_;
  std::mutex mu_;
  bool running_ = false;
  std::optional<Report> last_;
  std::mutex thread_mu_;  // guards worker_ (Start against Wait)
  std::thread worker_;
};

// Whether a file's first bytes are those of an image (web content sniffing,
// plus AVIF/HEIC, JPEG XL and JPEG 2000 signatures).
bool looksLikeImage(std::string_view head);
bool looksLikeImageFile(const std::string& path);

// "1 page manquante…" or "3 pages manquantes…".
std::string pluralize(int n, std::string_view singular, std::string_view plural);

// Local time in RFC 3339 with seconds and the numeric offset.
std::string LocalRFC3339(std::chrono::system_clock::time_point t);

}  // namespace korvel::integrity
