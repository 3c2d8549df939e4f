// Times a full library Scan of a synthetic library of real images against the
// floor: a plain walk of the same tree that lists, stats and reads the same
// header bytes. Prints both times and their ratio, the time of a second scan of
// the unchanged library (which skips unchanged chapter folders) and of one that
// reads every folder again, CPU times (steadier than wall time on a shared
// machine), the SQL statements run per chapter, then the cost per series at a
// tenth of the size to show it stays flat.
//
//   bench_scan [series=250] [chapters=20] [pages=20]
#include <dirent.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "imaging/header_size.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "scanner/scanner.hpp"

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

namespace {

std::string imageBytes(const char* suffix, int w, int h) {
  auto img = vips::VImage::xyz(w, h).extract_band(0).cast(VIPS_FORMAT_UCHAR);
  img = img.bandjoin(std::vector<vips::VImage>{img, img});
  void* buf = nullptr;
  size_t len = 0;
  img.write_to_buffer(suffix, &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Real small images, hard-linked into place: mostly JPEG and PNG, some WebP and GIF.
void makeLibrary(const fs::path& root, int series, int chapters, int pages) {
  fs::path originals = root / ".originals";
  fs::create_directories(originals);
  struct Kind {
    const char* name;
    const char* suffix;
  };
  const Kind kinds[] = {{"a.jpg", ".jpg"}, {"b.png", ".png"}, {"c.jpg", ".jpg"},   {"d.png", ".png"},
                        {"e.jpg", ".jpg"}, {"f.png", ".png"}, {"g.webp", ".webp"}, {"h.gif", ".gif"}};
  for (const auto& k : kinds) {
    auto bytes = imageBytes(k.suffix, 64, 96);
    FILE* f = std::fopen((originals / k.name).c_str(), "wb");
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  for (int s = 0; s < series; ++s) {
    for (int c = 1; c <= chapters; ++c) {
      fs::path dir = root / ("Series " + std::to_string(s)) / ("Chapter " + std::to_string(c));
      fs::create_directories(dir);
      for (int p = 1; p <= pages; ++p) {
        const auto& k = kinds[static_cast<size_t>(s + c + p) % std::size(kinds)];
        std::string ext = fs::path(k.name).extension().string();
        fs::create_hard_link(originals / k.name, dir / (std::to_string(p) + ext));
      }
    }
  }
}

std::vector<std::string> list(const std::string& dir, bool wantDirs) {
  std::vector<std::string> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] == '.') continue;
    bool isDir = e->d_type == DT_DIR;
    if (isDir == wantDirs) out.emplace_back(e->d_name);
  }
  closedir(d);
  return out;
}

// The floor: list, stat and read the header block of every page.
long floorWalk(const std::string& root) {
  long files = 0;
  char buf[imaging::kHeadBytes];
  for (const auto& s : list(root, true)) {
    std::string sdir = root + "/" + s;
    for (const auto& c : list(sdir, true)) {
      std::string cdir = sdir + "/" + c;
      for (const auto& p : list(cdir, false)) {
        std::string path = cdir + "/" + p;
        struct stat st;
        if (::stat(path.c_str(), &st) != 0) continue;
        int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) continue;
        if (::pread(fd, buf, sizeof buf, 0) > 0) ++files;
        ::close(fd);
      }
    }
  }
  return files;
}
double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// The whole process: the scan reads folders on worker threads.
double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + 1e-6 * double(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
}

// Best wall and CPU times over the rounds.
struct Timed {
  double wall = 1e9, cpu = 1e9;
};
template <class F>
auto timed(Timed& best, F&& f) {
  auto t0 = Clock::now();
  double c0 = cpuSeconds();
  auto r = f();
  best.wall = std::min(best.wall, seconds(Clock::now() - t0));
  best.cpu = std::min(best.cpu, cpuSeconds() - c0);
  return r;
}

struct Run {
  Timed scan, rescan, fullRescan, floor;
  long statements = 0, rescanStatements = 0;
};

struct Library {
  std::shared_ptr<database::Db> db;
  std::unique_ptr<scanner::Scanner> sc;
};

Library openLibrary(const fs::path& dbPath, const fs::path& root) {
  auto db = database::Open(dbPath.string());
  if (!db || !database::Migrate(*db)) {
    std::fprintf(stderr, "cannot open or migrate %s\n", dbPath.c_str());
    std::exit(1);
  }
  auto mangas = std::make_shared<repository::MangaRepository>(*db);
  auto chapters = std::make_shared<repository::ChapterRepository>(*db);
  return {*db, std::make_unique<scanner::Scanner>(root.string(), mangas, chapters)};
}

void check(const korvel::Result<scanner::Result>& res, long files, long wantFiles, int wantChapters) {
  if (!res) {
    std::fprintf(stderr, "scan failed: %s\n", res.error().message.c_str());
    std::exit(1);
  }
  if (files != wantFiles || res->ChaptersScanned != wantChapters) {
    std::fprintf(stderr, "unexpected counts: %ld files, %d chapters\n", files, res->ChaptersScanned);
    std::exit(1);
  }
}

int countStatement(unsigned, void* counter, void*, void*) {
  ++*static_cast<long*>(counter);
  return 0;
}

Run measure(const fs::path& work, int series, int chapters, int pages, int rounds) {
  fs::path root = work / "library";
  makeLibrary(root, series, chapters, pages);
  const long wantFiles = long(series) * chapters * pages;
  const int wantChapters = series * chapters;
  // A library at rest: files changed within the scanner's settling time are
  // read again on every scan until they settle.
  std::this_thread::sleep_for(scanner::Scanner("", nullptr, nullptr).SettleTime + std::chrono::milliseconds(100));
  Run best;
  floorWalk(root.string());  // warm the page cache for both sides
  for (int r = 0; r < rounds; ++r) {
    auto lib = openLibrary(work / ("korvel-" + std::to_string(r) + ".db"), root);
    long files = timed(best.floor, [&] { return floorWalk(root.string()); });
    auto res = timed(best.scan, [&] { return lib.sc->Scan(util::Context()); });
    check(res, files, wantFiles, wantChapters);
    // The same tree into the same database: a rescan of an unchanged library.
    res = timed(best.rescan, [&] { return lib.sc->Scan(util::Context()); });
    check(res, files, wantFiles, wantChapters);
    // The same with every chapter folder read again, as before stamps.
    lib.sc->SkipUnchanged = false;
    res = timed(best.fullRescan, [&] { return lib.sc->Scan(util::Context()); });
    check(res, files, wantFiles, wantChapters);
    lib.db->Close();
  }
  // Statements are counted in a round of their own, so tracing stays out of the timings.
  auto lib = openLibrary(work / "korvel-counted.db", root);
  long counter = 0;
  sqlite3_trace_v2(lib.db->Acquire().Raw(), SQLITE_TRACE_STMT, countStatement, &counter);
  check(lib.sc->Scan(util::Context()), wantFiles, wantFiles, wantChapters);
  best.statements = std::exchange(counter, 0);
  check(lib.sc->Scan(util::Context()), wantFiles, wantFiles, wantChapters);
  best.rescanStatements = counter;
  lib.db->Close();
  fs::remove_all(root);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  int series = argc > 1 ? std::atoi(argv[1]) : 250;
  int chapters = argc > 2 ? std::atoi(argv[2]) : 20;
  int pages = argc > 3 ? std::atoi(argv[3]) : 20;
  fs::path work = fs::temp_directory_path() / ("korvel-bench-scan-" + std::to_string(::getpid()));
  fs::create_directories(work);

  int small = std::max(1, series / 10);
  Run tenth = measure(work / "tenth", small, chapters, pages, 3);
  // Best of three: a shared machine disturbs single rounds.
  Run full = measure(work / "full", series, chapters, pages, 3);
  fs::remove_all(work);

  long total = long(series) * chapters * pages;
  double chapterCount = double(series) * chapters;
  std::printf(
      "scan %ld pages (%d series): %.3f s, floor (walk, stat, header read) %.3f s, ratio %.2f (target <= 1.30)\n",
      total, series, full.scan.wall, full.floor.wall, full.scan.wall / full.floor.wall);
  std::printf("rescan of the unchanged library: %.3f s, ratio %.2f to the floor (target <= 0.30)\n", full.rescan.wall,
              full.rescan.wall / full.floor.wall);
  std::printf("rescan reading every chapter folder again: %.3f s, ratio %.2f to the floor\n", full.fullRescan.wall,
              full.fullRescan.wall / full.floor.wall);
  std::printf("cpu time: scan %.3f s, rescan %.3f s (ratio %.2f), floor %.3f s, scan ratio %.2f\n", full.scan.cpu,
              full.rescan.cpu, full.rescan.cpu / full.floor.cpu, full.floor.cpu, full.scan.cpu / full.floor.cpu);
  std::printf("sql statements per chapter: %.2f on a first scan, %.2f on a rescan\n",
              double(full.statements) / chapterCount, double(full.rescanStatements) / chapterCount);
  std::printf("scan per series: %.2f ms at %d series, %.2f ms at %d series, ratio %.2f (flat is 1.00)\n",
              1000 * full.scan.wall / series, series, 1000 * tenth.scan.wall / small, small,
              (full.scan.wall / series) / (tenth.scan.wall / small));
  return 0;
}
