#pragma once
// Downloads one chapter into the library. Pages go to a private staging
// folder inside the library root (<root>/.kr-tmp/job-<random>, hidden from
// the scanner), are checked to be images, and the finished folder is moved
// into the series folder with one rename on the same volume: a chapter shows
// up complete or not at all, and never replaces a folder already there.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "source/provider.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::downloader {

class Client;

inline constexpr std::string_view kStagingDir = ".kr-tmp";
inline constexpr int kPagesAtOnce = 3;

struct ChapterFiles {
  std::string path;  // "<series folder>/<chapter folder>", relative to the library root
  int pages = 0;
};

// Called after each page that is in place: (pages done, pages in the chapter).
// May be called from several threads at once.
using ProgressFn = std::function<void(int done, int total)>;

class Pipeline {
 public:
  Pipeline(std::shared_ptr<const Client> client, std::string libraryRoot);

  // seriesFolder and chapterName are sanitised into folder names; a chapter
  // folder already there gets "-2", "-3", ... The staging folder is removed
  // on every way out.
  Result<ChapterFiles> Run(const util::Context& ctx, std::string_view seriesFolder, std::string_view chapterName,
                           const ProgressFn& progress, const std::vector<source::RemotePage>& pages);

  // Removes the staging folders a killed process left behind; returns how
  // many. Only while no Run is under way (the manager calls it at start).
  Result<int> RemoveLeftovers();

  const std::string& LibraryRoot() const { return root_; }

 private:
  Result<void> downloadPages(const util::Context& ctx, const std::string& dir, const ProgressFn& progress,
                             const std::vector<source::RemotePage>& pages);
  Result<std::string> moveIntoLibrary(const std::string& staging, const std::string& seriesDir,
                                      const std::string& chapterBase);

  std::shared_ptr<const Client> client_;
  std::string root_;
  std::mutex placeMu_;  // choosing a free chapter name and taking it are one step
};

}  // namespace korvel::downloader
