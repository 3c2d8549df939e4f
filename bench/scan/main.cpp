// Times a full library Scan of a synthetic library of real images against the
// floor: a plain walk of the same tree that lists, stats and reads the same
// header bytes. Prints both times and their ratio, then the cost per series at
// a tenth of the size to show it stays flat.
//
//   bench_scan [series=250] [chapters=20] [pages=20]
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <vips/vips8>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "database/database.hpp"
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
  const Kind kinds[] = {{"a.jpg", ".jpg"}, {"b.png", ".png"}, {"c.jpg", ".jpg"}, {"d.png", ".png"},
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

struct Run {
  double scan = 0, floor = 0;
  int chapters = 0;
};

Run measure(const fs::path& work, int series, int chapters, int pages, int rounds) {
  fs::path root = work / "library";
  makeLibrary(root, series, chapters, pages);
  Run best{1e9, 1e9, 0};
  floorWalk(root.string());  // warm the page cache for both sides
  for (int r = 0; r < rounds; ++r) {
    fs::path dbPath = work / ("korvel-" + std::to_string(r) + ".db");
    auto db = database::Open(dbPath.string());
    if (!db || !database::Migrate(*db)) {
      std::fprintf(stderr, "cannot open or migrate %s\n", dbPath.c_str());
      std::exit(1);
    }
    auto mangas = std::make_shared<repository::MangaRepository>(*db);
    auto chaptersRepo = std::make_shared<repository::ChapterRepository>(*db);
    scanner::Scanner sc(root.string(), mangas, chaptersRepo);

    auto t0 = Clock::now();
    long files = floorWalk(root.string());
    auto t1 = Clock::now();
    auto res = sc.Scan(util::Context());
    auto t2 = Clock::now();
    if (!res) {
      std::fprintf(stderr, "scan failed: %s\n", res.error().message.c_str());
      std::exit(1);
    }
    if (files != long(series) * chapters * pages || res->ChaptersScanned != series * chapters) {
      std::fprintf(stderr, "unexpected counts: %ld files, %d chapters\n", files, res->ChaptersScanned);
      std::exit(1);
    }
    best.floor = std::min(best.floor, seconds(t1 - t0));
    best.scan = std::min(best.scan, seconds(t2 - t1));
    best.chapters = res->ChaptersScanned;
    (*db)->Close();
  }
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
  Run full = measure(work / "full", series, chapters, pages, 2);
  fs::remove_all(work);

  long total = long(series) * chapters * pages;
  std::printf("scan %ld pages (%d series): %.3f s, floor (walk, stat, header read) %.3f s, ratio %.2f (target <= 1.30)\n",
              total, series, full.scan, full.floor, full.scan / full.floor);
  std::printf("scan per series: %.2f ms at %d series, %.2f ms at %d series, ratio %.2f (flat is 1.00)\n",
              1000 * full.scan / series, series, 1000 * tenth.scan / small, small,
              (full.scan / series) / (tenth.scan / small));
  return 0;
}
