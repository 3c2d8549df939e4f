#include "scanner/scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "imaging/header_size.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "storage/open_file.hpp"
#include "storage/storage.hpp"
#include "textnorm/textnorm.hpp"
#include "util/log.hpp"
#include "util/text.hpp"

namespace korvel::scanner {
namespace fs = std::filesystem;

const std::vector<ImageExtension> imageExtensions{
    {".jpg", "image/jpeg"},    {".jpeg", "image/jpeg"}, {".jpe", "image/jpeg"},  {".jfif", "image/jpeg"},
    {".png", "image/png"},     {".apng", "image/apng"}, {".gif", "image/gif"},   {".webp", "image/webp"},
    {".jp2", "image/jp2"},     {".avif", "image/avif"}, {".heic", "image/heic"}, {".heif", "image/heif"},
    {".jxl", "image/jxl"},     {".bmp", "image/bmp"},   {".tif", "image/tiff"},  {".tiff", "image/tiff"},
    {".svg", "image/svg+xml"},
};

namespace {

// Pages per write transaction: few commits, yet a bound on how long one write
// holds the shared connection. Small series share a transaction; a large one
// is split between several.
constexpr size_t kBatchPages = 2000;

bool hidden(std::string_view name) { return !name.empty() && name[0] == '.'; }

std::string quote(std::string_view s) { return fmt::format("{:?}", s); }

std::string sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  return util::HexLower(md, len);
}

std::string errnoText(int err) { return std::error_code(err, std::system_category()).message(); }

// An open directory. Its files are opened relative to it, so a page costs the
// lookup of one name rather than of its whole path from the root. Read with
// getdents64 where there is one: a DIR stream costs two more system calls per
// folder, a fair share of a rescan that reads no file.
class Dir {
 public:
  Dir() = default;
  Dir(Dir&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Dir& operator=(Dir&&) = delete;
  ~Dir() {
    if (fd_ >= 0) ::close(fd_);
  }

  // at: the directory the name is relative to (AT_FDCWD for a path);
  // shown: the path for error texts.
  static korvel::Result<Dir> Open(int at, const std::string& name, const std::string& shown) {
    int fd = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failure(shown, errno);
    Dir d;
    d.fd_ = fd;
    return d;
  }

  int Fd() const { return fd_; }

  // Names of the entries: directories only (not followed through symbolic
  // links) or non-directories only. others, when given, gets the names of the
  // other kind.
  korvel::Result<std::vector<std::string>> List(bool directories, const std::string& shown,
                                                std::vector<std::string>* others = nullptr) {
    std::vector<std::string> out;
    auto take = [&](std::string_view name, unsigned char type) {
      if (name == "." || name == "..") return;
      bool isDir = type == DT_DIR;
      if (type == DT_UNKNOWN) {
        struct stat st;
        isDir = ::fstatat(fd_, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
      }
      if (isDir == directories)
        out.emplace_back(name);
      else if (others)
        others->emplace_back(name);
    };
#ifdef __linux__
    alignas(8) char buf[16384];
    for (;;) {
      const ssize_t n = ::getdents64(fd_, buf, sizeof buf);
      if (n < 0) return failure(shown, errno);
      if (n == 0) return out;
      for (ssize_t off = 0; off < n;) {
        const auto* e = reinterpret_cast<const struct dirent64*>(buf + off);
        take(e->d_name, e->d_type);
        off += e->d_reclen;
      }
    }
#else
    int fd = ::dup(fd_);
    DIR* d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!d) {
      int err = errno;
      if (fd >= 0) ::close(fd);
      return failure(shown, err);
    }
    for (;;) {
      errno = 0;
      const dirent* e = ::readdir(d);
      if (!e) {
        int err = errno;
        ::closedir(d);
        if (err != 0) return failure(shown, err);
        return out;
      }
      take(e->d_name, e->d_type);
    }
#endif
  }

 private:
  static Error failure(const std::string& shown, int err) {
    return Error{err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, fmt::format("{}: {}", shown, errnoText(err))};
  }
  int fd_ = -1;
};

// files: the series folder's entries that are not directories; only names
// that can be a cover are looked at on disk.
std::string findExplicitCover(int seriesFd, const std::string& folder, const std::vector<std::string>& files) {
  std::unordered_set<std::string> candidates;
  for (const auto& f : files)
    if (f.size() > 6 && f.size() <= 12) {
      std::string lower = f;
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      candidates.insert(std::move(lower));
    }
  for (const auto& ext : imageExtensions) {
    std::string name = "cover" + std::string(ext.Extension);
    // Compared without case: the file system may resolve the name so too.
    if (!candidates.count(name)) continue;
    struct stat st;
    // A FIFO or a device named like a cover is no cover: the first page stands in.
    if (::fstatat(seriesFd, name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode)) return folder + "/" + name;
  }
  return {};
}

// What a chapter's scan stamp is made of: the chapter directory's entry, then
// each page file's, in page order. Any entry that cannot be stamped (a link,
// whose target may change unseen; a file gone; one changed too recently to
// trust its times) leaves the chapter without a stamp.
class Stamp {
 public:
  // settledBefore: entries whose change time (which nobody can set back) is
  // not before this moment, in nanoseconds since the epoch, cannot be trusted.
  explicit Stamp(int64_t settledBefore) : settledBefore_(settledBefore) { buf_ = "korvel-scan-1\n"; }

  void Add(std::string_view name, const struct stat& st) {
    if (!ok_) return;
    const int64_t ctime = ns(st.st_ctim);
    if (S_ISLNK(st.st_mode) || ctime >= settledBefore_) {
      ok_ = false;
      return;
    }
    buf_.append(name);
    buf_.push_back('\0');
    fmt::format_to(std::back_inserter(buf_), "{} {} {} {} {}\n", uint64_t(st.st_ino), int64_t(st.st_size),
                   ns(st.st_mtim), ctime, unsigned(st.st_mode));
  }
  void Fail() { ok_ = false; }
  // Empty when some entry could not be stamped.
  std::string Text() const { return ok_ ? sha256Hex(buf_).substr(0, 32) : std::string(); }

 private:
  static int64_t ns(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }
  int64_t settledBefore_;
  std::string buf_;
  bool ok_ = true;
};

// inside: the library, for pages that are links (read only when they stay in it).
// The entry read is added to stamp.
repository::Page buildPage(int dirFd, std::string filename, int index, const storage::Storage* inside, Stamp& stamp) {
  repository::Page p;
  p.PageIndex = index;
  p.MimeType = std::string(MimeTypeFor(filename));
  // One open serves both the size and the header; a FIFO named like an image
  // is refused without waiting for a writer.
  struct stat st;
  int fd = storage::OpenRegularFd(dirFd, filename.c_str(), storage::Links::Refuse, st, storage::NonBlocking::Keep);
  if (fd >= 0) stamp.Add(filename, st);
  if (fd == -ELOOP) {
    stamp.Fail();
    // A link: followed only to a file inside the library.
    fd = storage::OpenRegularFd(dirFd, filename.c_str(), storage::Links::Follow, st, storage::NonBlocking::Keep);
    if (fd >= 0 && !(inside && inside->Contains(fd))) {
      ::close(fd);
      fd = -EACCES;
    }
  } else if (fd < 0) {
    // Unreadable but there: its size is still known.
    if (::fstatat(dirFd, filename.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      stamp.Add(filename, st);
      if (S_ISREG(st.st_mode)) p.FileSize = st.st_size;
    } else {
      stamp.Fail();
    }
  }
  if (fd >= 0) {
    p.FileSize = st.st_size;
    // Reads stop at the size: one read for a small file.
    if (auto dims = imaging::ReadImageSizeFd(fd, static_cast<uint64_t>(st.st_size))) {
      p.Width = dims->Width;
      p.Height = dims->Height;
    }
    ::close(fd);
  }
  p.Filename = std::move(filename);
  return p;
}

}  // namespace

std::string_view MimeTypeFor(std::string_view filename) {
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string ext(filename.substr(dot));
  if (ext.size() > 6) return {};
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& e : imageExtensions)
    if (e.Extension == ext) return e.MimeType;
  return {};
}

std::pair<std::string, std::optional<double>> parseChapterKey(std::string_view folder) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  size_t start = 0;
  while (start < folder.size() && !isDigit(folder[start])) ++start;
  if (start == folder.size()) return {std::string(folder), std::nullopt};
  size_t end = start;
  while (end < folder.size() && isDigit(folder[end])) ++end;
  if (end + 1 < folder.size() && folder[end] == '.' && isDigit(folder[end + 1])) {
    end += 1;
    while (end < folder.size() && isDigit(folder[end])) ++end;
  }
  std::string match(folder.substr(start, end - start));
  double number = std::strtod(match.c_str(), nullptr);
  if (std::isinf(number)) return {std::string(folder), std::nullopt};
  size_t zeros = match.find_first_not_of('0');
  std::string key = zeros == std::string::npos ? std::string() : match.substr(zeros);
  if (key.empty() || key[0] == '.') key.insert(0, "0");
  return {key, number};
}

std::string slugify(std::string_view name) {
  std::string lower = textnorm::Lower(name);
  std::string slug;
  bool dash = false;
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (dash && !slug.empty()) slug.push_back('-');
      dash = false;
      slug.push_back(c);
    } else {
      dash = true;
    }
  }
  if (slug.empty()) {
    // Without this every such folder would address one shared record and their
    // chapters would overwrite each other.
    slug = "s-" + sha256Hex(textnorm::NFC(name)).substr(0, 12);
  }
  return slug;
}

using SeriesWrite = repository::ChapterRepository::SeriesWrite;

// One series folder as read from disk, waiting to be written.
struct SeriesRead {
  std::string folder;
  repository::Manga manga;
  std::vector<repository::ChapterRepository::ChapterWrite> chapters;
  std::vector<std::string> chapterFolders;  // the folder of each entry of chapters
  int kept = 0;  // chapter folders left as stored: unchanged since their chapter was written
  size_t pages = 0;
  std::optional<Error> listFailure;  // reported once the chapters before it are written
};

namespace {

// How a series folder is read.
struct ReadOptions {
  std::string_view only;  // read this chapter folder alone (the others are only listed)
  // Stored stamps by chapter directory path: a folder showing its stamp is kept.
  const std::unordered_map<std::string, std::string>* stamps = nullptr;
  int64_t settledBefore = 0;  // see Stamp
};

int64_t settledBefore(std::chrono::nanoseconds settle) {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(system_clock::now().time_since_epoch() - settle).count();
}

// Reads one series folder: nullopt when it has no chapter folder (nothing to
// write). With only set, that chapter folder alone is read (the others are
// only listed, as far as needed to find the series' fallback cover).
korvel::Result<std::optional<SeriesRead>> readSeries(const std::string& root, const std::string& folder, Result& report,
                                                     const ReadOptions& opt = {}) {
  const std::string_view only = opt.only;
  const std::string seriesPath = (fs::path(root) / folder).string();
  auto seriesDir = Dir::Open(AT_FDCWD, seriesPath, seriesPath);
  std::vector<std::string> seriesFiles;
  auto listed = seriesDir ? seriesDir->List(true, seriesPath, &seriesFiles) : tl::make_unexpected(seriesDir.error());
  if (!listed) return Wrap(listed.error(), "read manga dir {}", folder);
  std::vector<std::string> chapters;
  for (auto& n : *listed)
    if (!hidden(n)) chapters.push_back(std::move(n));
  if (chapters.empty()) {
    report.Warnings.push_back(fmt::format("manga {} has no chapter subdirectories, skipped", quote(folder)));
    return std::nullopt;
  }
  SortStrings(chapters);

  // Folders sharing a chapter key all write the one chapter, the last one
  // winning: none of them is kept, so the last one's write always lands.
  std::unordered_set<std::string> sharedKeys;
  if (opt.stamps && !opt.stamps->empty()) {
    std::unordered_set<std::string> keys;
    for (const auto& c : chapters) {
      auto key = parseChapterKey(c).first;
      if (!keys.insert(key).second) sharedKeys.insert(std::move(key));
    }
  }

  std::optional<korvel::Result<storage::Storage>> library;  // made for the first page read

  SeriesRead out;
  out.folder = folder;
  std::string fallbackCover;
  for (auto& chapterFolder : chapters) {
    if (!only.empty() && chapterFolder != only && !fallbackCover.empty()) continue;
    const std::string chapterPath = seriesPath + "/" + chapterFolder;
    auto chapterDir = Dir::Open(seriesDir->Fd(), chapterFolder, chapterPath);
    auto files = chapterDir ? chapterDir->List(false, chapterPath) : tl::make_unexpected(chapterDir.error());
    if (!files) {
      out.listFailure = Wrap(files.error(), "read chapter dir {}/{}", folder, chapterFolder);
      break;
    }
    std::vector<std::string> images;
    for (auto& f : *files)
      if (!MimeTypeFor(f).empty()) images.push_back(std::move(f));
    if (images.empty()) {
      if (!only.empty() && chapterFolder != only) continue;
      report.Warnings.push_back(
          fmt::format("chapter {} of manga {} has no images, skipped", quote(chapterFolder), quote(folder)));
      continue;
    }
    SortStrings(images);
    if (fallbackCover.empty()) fallbackCover = folder + "/" + chapterFolder + "/" + images.front();
    if (!only.empty() && chapterFolder != only) continue;

    auto [key, number] = parseChapterKey(chapterFolder);
    std::string directoryPath = folder + "/" + chapterFolder;
    Stamp stamp(opt.settledBefore);
    if (opt.stamps && !sharedKeys.count(key)) {
      auto stored = opt.stamps->find(directoryPath);
      if (stored != opt.stamps->end()) {
        // Stats only: no file is opened, no header read.
        Stamp seen = stamp;
        for (const auto& name : images) {
          struct stat st;
          if (::fstatat(chapterDir->Fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            seen.Fail();
            break;
          }
          seen.Add(name, st);
        }
        if (seen.Text() == stored->second) {
          out.kept += 1;
          continue;
        }
      }
    }

    if (!library) library.emplace(storage::Storage::New(root));
    const storage::Storage* inside = *library ? &**library : nullptr;
    repository::ChapterRepository::ChapterWrite w;
    w.chapter.ChapterKey = key;
    w.chapter.ChapterNumber = number;
    w.chapter.DirectoryPath = std::move(directoryPath);
    w.pages.reserve(images.size());
    for (size_t i = 0; i < images.size(); ++i)
      w.pages.push_back(buildPage(chapterDir->Fd(), std::move(images[i]), static_cast<int>(i), inside, stamp));
    w.stamp = stamp.Text();
    out.pages += w.pages.size();
    out.chapters.push_back(std::move(w));
    out.chapterFolders.push_back(std::move(chapterFolder));
  }
  // Known now, as the count is the chapters about to be written; a failure to
  // write them ends the scan with an error instead.
  if (out.chapters.empty() && out.kept == 0 && !out.listFailure)
    report.Warnings.push_back(
        fmt::format("manga {} had only empty chapter directories, no chapters registered", quote(folder)));

  out.manga.Slug = slugify(folder);
  out.manga.Title = folder;
  out.manga.TitleNormalized = textnorm::Normalize(folder);
  // The explicit cover, else the first page; a locked cover is kept by the upsert.
  out.manga.CoverPath = findExplicitCover(seriesDir->Fd(), folder, seriesFiles);
  if (out.manga.CoverPath.empty()) out.manga.CoverPath = fallbackCover;
  return out;
}

// The stored stamps of a series by chapter directory path. None on a failure:
// every folder is then read, which is always right, only slower.
std::unordered_map<std::string, std::string> storedStamps(const util::Context& ctx,
                                                          repository::ChapterRepository& chapters,
                                                          const std::string& folder) {
  std::unordered_map<std::string, std::string> out;
  if (auto rows = chapters.ScanStamps(ctx, slugify(folder)))
    for (auto& r : *rows) out.emplace(std::move(r.directory_path), std::move(r.stamp));
  return out;
}

}  // namespace

// Writes the series read so far, in order, in transactions of about kBatchPages
// pages each (a large series is split between several), so commits stay few
// and no transaction holds the shared connection long. Empties pending.
korvel::Result<void> Scanner::writePending(const util::Context& ctx, std::vector<SeriesRead>& pending, Result& report) {
  struct Part {
    size_t series;  // index in pending
    size_t first;   // index of its first chapter in this run
    bool last;      // the series' last chapters
  };
  auto done = [&](const SeriesRead& s) -> korvel::Result<void> {
    if (s.listFailure) return *s.listFailure;
    const size_t chapters = s.chapters.size() + size_t(s.kept);
    if (chapters == 0) return {};
    report.MangasScanned += 1;
    report.ChaptersScanned += static_cast<int>(chapters);
    if (Log) Log->Info("library_manga_scanned", {{"manga", s.folder}, {"chapters", chapters}});
    return {};
  };

  size_t s = 0, next = 0;  // the first chapter not yet written: series s, chapter next
  while (s < pending.size()) {
    std::vector<SeriesWrite> run;
    std::vector<Part> parts;
    size_t pages = 0;
    while (s < pending.size() && (run.empty() || pages < kBatchPages)) {
      SeriesRead& sr = pending[s];
      SeriesWrite w;
      w.manga = sr.manga;
      w.upsert = next == 0;
      size_t first = next;
      // Moved out: only the count of sr.chapters is needed afterwards.
      while (next < sr.chapters.size() && (w.chapters.empty() && run.empty() ? true : pages < kBatchPages)) {
        pages += sr.chapters[next].pages.size();
        w.chapters.push_back(std::move(sr.chapters[next]));
        ++next;
      }
      bool last = next == sr.chapters.size();
      run.push_back(std::move(w));
      parts.push_back(Part{s, first, last});
      if (!last) break;
      ++s;
      next = 0;
    }

    repository::ChapterRepository::SeriesFailure failed;
    auto written = Chapters->WriteSeries(ctx, run, &failed);
    // Later runs of a split series use the id of the stored row.
    for (size_t i = 0; i < run.size(); ++i) pending[parts[i].series].manga = std::move(run[i].manga);
    size_t finished = written ? run.size() : failed.series;
    for (size_t i = 0; i < finished; ++i)
      if (parts[i].last) TRY(done(pending[parts[i].series]));
    if (!written) {
      const SeriesRead& sr = pending[parts[failed.series].series];
      if (failed.inManga) return Wrap(Wrap(written.error(), "upsert manga"), "upsert manga {}", quote(sr.folder));
      const auto& name = sr.chapterFolders[parts[failed.series].first + failed.chapter.index];
      if (failed.chapter.inPages) return Wrap(written.error(), "replace pages for chapter {}", quote(name));
      return Wrap(written.error(), "upsert chapter {}", quote(name));
    }
  }
  pending.clear();
  return {};
}

namespace {

// Series folders read ahead of the writer on worker threads, handed over in
// name order. An unchanged library costs one stat per page and little else,
// so a rescan is mostly waiting on system calls; several threads wait at once.
// At most a few series are read ahead, so a first scan of large series holds
// few pages in memory.
class ReadAhead {
 public:
  struct Job {
    std::string name;
    bool withStamps = false;  // compare with the stored stamps (see Scan)
  };
  struct Done {
    korvel::Result<std::optional<SeriesRead>> read = std::nullopt;
    Result report;  // the warnings of this folder alone
  };
  using ReadFn = std::function<Done(const Job&)>;

  ReadAhead(std::vector<Job> jobs, ReadFn read) : jobs_(std::move(jobs)), read_(std::move(read)) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    const size_t threads = std::min<size_t>({cores, 4, jobs_.size()});
    window_ = threads + 2;
    slots_.resize(jobs_.size());
    for (size_t t = 0; t < threads; ++t) threads_.emplace_back([this] { work(); });
  }
  ~ReadAhead() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    for (auto& t : threads_) t.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  size_t size() const { return jobs_.size(); }
  const Job& job(size_t i) const { return jobs_[i]; }

  // The result of job i, waiting for it; taken in order, each once.
  Done take(size_t i) {
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return slots_[i].has_value(); });
    Done d = std::move(*slots_[i]);
    slots_[i].reset();
    taken_ = i + 1;
    l.unlock();
    cv_.notify_all();
    return d;
  }

 private:
  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || next_ >= jobs_.size() || next_ < taken_ + window_; });
        if (stop_ || next_ >= jobs_.size()) return;
        i = next_++;
      }
      Done d = read_(jobs_[i]);
      {
        std::lock_guard<std::mutex> l(mu_);
        slots_[i] = std::move(d);
      }
      cv_.notify_all();
    }
  }

  const std::vector<Job> jobs_;
  const ReadFn read_;
  size_t window_ = 1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Done>> slots_;
  size_t next_ = 0;   // the next job a worker takes
  size_t taken_ = 0;  // jobs handed over so far
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace

korvel::Result<Result> Scanner::Scan(const util::Context& ctx) {
  Result report;
  auto root = Dir::Open(AT_FDCWD, LibraryRoot, LibraryRoot);
  auto names = root ? root->List(true, LibraryRoot) : tl::make_unexpected(root.error());
  if (!names) {
    if (names.error().Is(ErrorKind::NotFound)) return report;
    return Wrap(names.error(), "read library root {}", LibraryRoot);
  }
  std::sort(names->begin(), names->end());
  // Folders sharing a slug write one series: the second one reads all its
  // chapters, as what the first one writes may change the stored rows (and
  // its stamps would be looked up before that write).
  std::vector<ReadAhead::Job> jobs;
  std::unordered_set<std::string> slugs;
  for (auto& name : *names) {
    if (hidden(name)) continue;
    const bool withStamps = SkipUnchanged && slugs.insert(slugify(name)).second;
    jobs.push_back(ReadAhead::Job{std::move(name), withStamps});
  }
  ReadAhead reads(std::move(jobs), [&](const ReadAhead::Job& job) {
    ReadAhead::Done d;
    ReadOptions opt;
    std::unordered_map<std::string, std::string> stamps;
    if (job.withStamps) {
      stamps = storedStamps(ctx, *Chapters, job.name);
      opt.stamps = &stamps;
    }
    opt.settledBefore = settledBefore(SettleTime);
    d.read = readSeries(LibraryRoot, job.name, d.report, opt);
    return d;
  });

  // Several series share a transaction; the disk is read outside of it.
  std::vector<SeriesRead> pending;
  size_t pendingPages = 0;
  for (size_t i = 0; i < reads.size(); ++i) {
    auto done = reads.take(i);
    for (auto& w : done.report.Warnings) report.Warnings.push_back(std::move(w));
    auto& read = done.read;
    if (!read) {
      // The series before the failing one are written, as when each is written on its own.
      TRY(writePending(ctx, pending, report));
      return read.error();
    }
    if (!*read) continue;
    bool failed = (*read)->listFailure.has_value();
    pendingPages += (*read)->pages;
    pending.push_back(std::move(**read));
    if (failed || pendingPages >= kBatchPages) {
      TRY(writePending(ctx, pending, report));
      pendingPages = 0;
    }
  }
  TRY(writePending(ctx, pending, report));
  return report;
}

korvel::Result<Result> Scanner::ScanNewChapter(const util::Context& ctx, std::string_view folder,
                                               std::string_view chapterFolder) {
  auto name = [](std::string_view n) {
    return !n.empty() && !hidden(n) && n.find('/') == std::string_view::npos && n.find('\\') == std::string_view::npos;
  };
  if (!name(folder) || !name(chapterFolder))
    return Error{ErrorKind::Invalid,
                 fmt::format("scan chapter: nom de dossier invalide {}/{}", quote(folder), quote(chapterFolder))};
  // A series not indexed yet has no reader: it is read whole.
  auto known = Mangas->GetBySlug(ctx, slugify(folder));
  if (!known) {
    if (!known.error().Is(ErrorKind::NotFound)) return known.error();
    return ScanManga(ctx, folder);
  }
  Result report;
  ReadOptions opt;
  opt.only = chapterFolder;
  opt.settledBefore = settledBefore(SettleTime);
  auto read = TRY(readSeries(LibraryRoot, std::string(folder), report, opt));
  if (!read) return report;
  if (!read->chapters.empty()) {
    // A folder whose chapter key an indexed chapter of another, still present
    // folder already has (a second copy, "Chapter 1-2") is left for a full
    // scan: writing it would repoint that chapter and replace its pages.
    const auto& key = read->chapters.front().chapter.ChapterKey;
    auto existing = Chapters->GetByMangaAndKey(ctx, known->ID, key);
    if (existing && existing->DirectoryPath != read->chapters.front().chapter.DirectoryPath) {
      struct stat st {};
      auto other = fs::path(LibraryRoot) / existing->DirectoryPath;
      if (::stat(other.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
        report.Warnings.push_back(fmt::format("chapter {} of manga {} has the key of {}, left for a full scan",
                                              quote(chapterFolder), quote(folder), quote(existing->DirectoryPath)));
        return report;
      }
    }
  }
  std::vector<SeriesRead> pending;
  pending.push_back(std::move(*read));
  TRY(writePending(ctx, pending, report));
  return report;
}

korvel::Result<Result> Scanner::ScanManga(const util::Context& ctx, std::string_view folder) {
  // A folder name, never a path: separators would reach outside the series level.
  if (folder.empty() || hidden(folder) || folder.find('/') != std::string_view::npos ||
      folder.find('\\') != std::string_view::npos)
    return Error{ErrorKind::Invalid, fmt::format("scan manga: nom de dossier invalide {}", quote(folder))};
  Result report;
  ReadOptions opt;
  std::unordered_map<std::string, std::string> stamps;
  if (SkipUnchanged) {
    stamps = storedStamps(ctx, *Chapters, std::string(folder));
    opt.stamps = &stamps;
  }
  opt.settledBefore = settledBefore(SettleTime);
  auto read = TRY(readSeries(LibraryRoot, std::string(folder), report, opt));
  if (!read) return report;
  std::vector<SeriesRead> pending;
  pending.push_back(std::move(*read));
  TRY(writePending(ctx, pending, report));
  return report;
}

}  // namespace korvel::scanner
