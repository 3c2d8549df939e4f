// Times stacked-page detection over one series of 200 stacked files of
// 800 × 6000 (five pages each, JPEG) against the floor of decoding: libvips
// turning the same files into .v files, in one process. Each side runs in a
// child process of its own so its peak resident memory is its alone. Prints
// both times and peak memories and their ratios.
//
//   bench_aspect [files=200]
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vips/vips8>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "pageaspect/detect.hpp"
#include "thumb/cache.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using vips::VImage;

namespace {

// One stacked file: five pages of art with white gutters between them.
void writeStacked(const fs::path& path, int seed) {
  const int w = 800, page = 1200, pages = 5, gutter = 30;
  std::vector<VImage> parts;
  for (int i = 0; i < pages; ++i) {
    VImage s = VImage::sines(w, page, VImage::option()->set("hfreq", 2.0 + (seed + i) % 5)->set("vfreq", 3.0 + i));
    VImage n =
        VImage::gaussnoise(w, page, VImage::option()->set("sigma", 12.0)->set("mean", 0.0)->set("seed", seed * 7 + i));
    parts.push_back(s * 80 + 120 + n);
  }
  VImage im = VImage::arrayjoin(parts, VImage::option()->set("across", 1)).cast(VIPS_FORMAT_UCHAR);
  im = im.bandjoin(im).bandjoin(im).copy(VImage::option()->set("interpretation", VIPS_INTERPRETATION_sRGB));
  im = im.copy_memory();
  for (int i = 1; i < pages; ++i)
    im.draw_rect(std::vector<double>{255, 255, 255}, 0, i * page - gutter / 2, w, gutter,
                 VImage::option()->set("fill", true));
  im.jpegsave(path.c_str(), VImage::option()->set("Q", 85));
}

std::vector<fs::path> filesIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (auto& e : fs::directory_iterator(dir))
    if (e.path().extension() == ".jpg") out.push_back(e.path());
  std::sort(out.begin(), out.end());
  return out;
}

// Peak resident memory of this process so far, in KB (VmHWM): read by the
// child itself, since a forked child's rusage counts the parent's pages too.
long peakKB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
  return 0;
}

int measure(const fs::path& dir) {
  int stacked = 0;
  for (const auto& f : filesIn(dir)) {
    auto d = korvel::pageaspect::DetectWith(f.string(), 0);
    if (!d) {
      std::fprintf(stderr, "detect %s: %s\n", f.c_str(), d.error().message.c_str());
      return 1;
    }
    if (d->Pages == 5) ++stacked;
  }
  std::printf("%d %ld\n", stacked, peakKB());
  return 0;
}

int decodeToV(const fs::path& dir, const fs::path& out) {
  fs::create_directories(out);
  for (const auto& f : filesIn(dir)) {
    VImage im = VImage::new_from_file(f.c_str(), VImage::option()->set("access", VIPS_ACCESS_SEQUENTIAL));
    im.write_to_file((out / (f.stem().string() + ".v")).c_str());
    fs::remove(out / (f.stem().string() + ".v"));
  }
  std::printf("0 %ld\n", peakKB());
  return 0;
}

struct Run {
  double ms = 0;
  long peakKB = 0;
  std::string out;
};

// Runs this program in another mode as a child; its wall time and peak RSS.
Run child(const char* self, std::vector<std::string> args) {
  int fds[2];
  if (::pipe(fds) != 0) std::exit(1);
  const auto t0 = Clock::now();
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(fds[1], 1);
    ::close(fds[0]);
    std::vector<char*> argv{const_cast<char*>(self)};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(self, argv.data());
    _exit(127);
  }
  ::close(fds[1]);
  Run r;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, size_t(n));
  ::close(fds[0]);
  int status = 0;
  struct rusage ru {};
  ::wait4(pid, &status, 0, &ru);
  r.ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  (void)ru;
  long stacked = 0, peak = 0;
  std::sscanf(r.out.c_str(), "%ld %ld", &stacked, &peak);
  r.peakKB = peak;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "child %s failed\n", args[0].c_str());
    std::exit(1);
  }
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  korvel::thumb::InitImaging();
  if (argc >= 3 && std::string(argv[1]) == "--measure") return measure(argv[2]);
  if (argc >= 4 && std::string(argv[1]) == "--vips") return decodeToV(argv[2], argv[3]);
  const int files = argc > 1 ? std::atoi(argv[1]) : 200;

  const fs::path work = fs::temp_directory_path() / ("bench-aspect-" + std::to_string(::getpid()));
  const fs::path series = work / "series";
  fs::create_directories(series);
  // Eight distinct pictures, linked under 200 names as one series' pages.
  for (int i = 0; i < 8; ++i) writeStacked(work / ("src" + std::to_string(i) + ".jpg"), i);
  for (int i = 0; i < files; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "%03d.jpg", i + 1);
    fs::copy_file(work / ("src" + std::to_string(i % 8) + ".jpg"), series / name);
  }
  const std::string self = fs::canonical("/proc/self/exe").string();
  // Warm the page cache for both sides alike.
  (void)child(self.c_str(), {"--vips", series.string(), (work / "v").string()});
  const Run ours = child(self.c_str(), {"--measure", series.string()});
  const Run ref = child(self.c_str(), {"--vips", series.string(), (work / "v").string()});
  fs::remove_all(work);

  std::printf("page aspect of %d stacked 800x6000 files: %.0f ms, peak RSS %ld MB (%d found with 5 pages)\n", files,
              ours.ms, ours.peakKB / 1024, std::atoi(ours.out.c_str()));
  std::printf("vips decoding the same files to .v:      %.0f ms, peak RSS %ld MB\n", ref.ms, ref.peakKB / 1024);
  std::printf("ratio time korvel/vips: %.2f\n", ours.ms / ref.ms);
  std::printf("ratio peak RSS korvel/vips: %.2f\n", double(ours.peakKB) / double(ref.peakKB));
  return 0;
}
