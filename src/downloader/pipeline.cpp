#include "downloader/pipeline.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "downloader/client.hpp"
#include "downloader/page_image.hpp"
#include "storage/storage.hpp"

namespace korvel::downloader {

namespace {

namespace fs = std::filesystem;

Error sysError(int err) { return Errorf("{}", std::strerror(err)); }

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// mkdir -p with 0755 folders (before the umask).
Result<void> makeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Errorf("mkdir {}: {}", dir, ec.message());
  fs::permissions(dir, fs::perms(0755), fs::perm_options::replace, ec);
  return {};
}

// Removes the staging folder and whatever it holds when the run ends.
struct RemoveOnExit {
  std::string dir;
  ~RemoveOnExit() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }
};

// Moves from to to unless to exists (a folder another run has just made is
// never replaced, not even an empty one).
int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__) && defined(RENAME_NOREPLACE)
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return errno;
    // A file system without the flag: the caller's lock keeps our own runs apart.
#endif
  if (exists(to)) return EEXIST;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

Pipeline::Pipeline(std::shared_ptr<const Client> client, std::string libraryRoot)
    : client_(std::move(client)), root_(std::move(libraryRoot)) {}

Result<int> Pipeline::RemoveLeftovers() {
  const fs::path staging = fs::path(root_) / kStagingDir;
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(staging, ec))) return 0;
  int removed = 0;
  for (fs::directory_iterator it(staging, ec), end; !ec && it != end; it.increment(ec)) {
    const auto name = it->path().filename().string();
    if (!name.starts_with("job-")) continue;
    std::error_code rm;
    fs::remove_all(it->path(), rm);  // never follows links: a link is removed, not its target
    if (rm) return Errorf("remove {}: {}", it->path().string(), rm.message());
    ++removed;
  }
  if (ec) return Errorf("list {}: {}", staging.string(), ec.message());
  return removed;
}

Result<ChapterFiles> Pipeline::Run(const util::Context& ctx, std::string_view seriesFolder,
                                   std::string_view chapterName, const ProgressFn& progress,
                                   const std::vector<source::RemotePage>& pages) {
  if (pages.empty()) return Errorf("chapter has no pages");
  const std::string stagingRoot = (fs::path(root_) / kStagingDir).string();
  if (auto r = makeDirs(stagingRoot); !r) return Wrap(r.error(), "create staging root");
  std::string tmpl = stagingRoot + "/job-XXXXXX";
  if (!::mkdtemp(tmpl.data())) return Wrap(sysError(errno), "create staging dir");
  RemoveOnExit cleanup{tmpl};
  ::chmod(tmpl.c_str(), 0755);  // mkdtemp makes it private; the chapter keeps these rights

  TRY(downloadPages(ctx, tmpl, progress, pages));

  const std::string series = storage::SanitizeFilename(seriesFolder);
  const std::string seriesDir = (fs::path(root_) / series).string();
  if (auto r = makeDirs(seriesDir); !r) return Wrap(r.error(), "create manga dir");
  auto chapter = moveIntoLibrary(tmpl, seriesDir, storage::SanitizeFilename(chapterName));
  if (!chapter) return Wrap(chapter.error(), "move chapter into library");
  cleanup.dir.clear();  // it is the chapter now
  return ChapterFiles{series + "/" + *chapter, static_cast<int>(pages.size())};
}

Result<std::string> Pipeline::moveIntoLibrary(const std::string& staging, const std::string& seriesDir,
                                              const std::string& chapterBase) {
  std::lock_guard l(placeMu_);
  std::string taken;
  auto isTaken = [&](const std::string& name) { return name == taken || exists(seriesDir + "/" + name); };
  for (;;) {
    std::string name = storage::UniqueDirName(chapterBase, isTaken);
    int err = renameNoReplace(staging, seriesDir + "/" + name);
    if (err == 0) return name;
    // Made by someone else between the look and the move: the next name.
    if (err != EEXIST && err != ENOTEMPTY) return Errorf("rename {} to {}: {}", staging, name, std::strerror(err));
    taken = name;
  }
}

Result<void> Pipeline::downloadPages(const util::Context& ctx, const std::string& dir, const ProgressFn& progress,
                                     const std::vector<source::RemotePage>& pages) {
  const int total = static_cast<int>(pages.size());
  std::atomic<int> next{0};
  std::atomic<int> done{0};
  std::vector<std::optional<Error>> errors(pages.size());  // one slot per page, read after every thread ended

  auto fetchOne = [&](size_t i) -> Result<void> {
    const auto& page = pages[i];
    // Fetched under a name the scanner would never take for a page, renamed
    // once its real format is known.
    // Named by position, so a source repeating or skipping an index cannot
    // make two pages share a file.
    const int position = static_cast<int>(i);
    const std::string part = fmt::format("{}/{:04d}.part", dir, position + 1);
    TRY(client_->FetchPage(ctx, page, part));
    auto format = ValidateImage(part);
    if (!format) {
      ::unlink(part.c_str());
      return Wrap(format.error(), "page {}", page.index);
    }
    const std::string final = dir + "/" + PageFileName(position, page.image_url, *format);
    if (::rename(part.c_str(), final.c_str()) != 0)
      return Errorf("page {}: rename: {}", page.index, std::strerror(errno));
    return {};
  };
  auto work = [&] {
    for (size_t i; (i = static_cast<size_t>(next.fetch_add(1))) < pages.size();) {
      if (auto r = fetchOne(i); !r) {
        errors[i] = std::move(r.error());
        continue;
      }
      int n = done.fetch_add(1) + 1;
      if (progress) progress(n, total);
    }
  };
  const int helpers = std::min(kPagesAtOnce, total) - 1;
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(helpers));
  for (int t = 0; t < helpers; ++t) threads.emplace_back(work);
  work();
  for (auto& t : threads) t.join();

  for (auto& e : errors)
    if (e) return Wrap(*e, "chapter download failed");
  return {};
}

}  // namespace korvel::downloader
