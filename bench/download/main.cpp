// Downloads one chapter (50 pages of 500 KB by default) with the download
// pipeline from a loopback image server that waits 20 ms before each answer,
// against curl --parallel --parallel-max 3 fetching the same URLs into a
// folder. Prints each side's best and median time and their ratio, and the
// memory: the pipeline's peak resident size above its idle size, and curl's
// peak. The image server runs in a child process, so its memory and CPU are
// nobody's side.
//
//   bench_download [pages=50] [kb=500] [latency_ms=20] [rounds=5]
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "downloader/client.hpp"
#include "downloader/pipeline.hpp"
#include "httpclient/client.hpp"

namespace fs = std::filesystem;
using namespace korvel;
using Clock = std::chrono::steady_clock;

// Passed to posix_spawnp, so curl runs with the same environment as the bench itself.
extern char** environ;

namespace {

[[noreturn]] void die(const std::string& what) {
  std::fprintf(stderr, "bench_download: %s\n", what.c_str());
  std::exit(1);
}

// Most significant byte first, the order PNG uses for its integers: 800 is 0x320 and becomes the
// bytes 00 00 03 20.
std::string be32(uint32_t v) { return {char(v >> 24), char((v >> 16) & 255), char((v >> 8) & 255), char(v & 255)}; }

// A page: a PNG signature and header (what the image check reads), then
// incompressible filler up to the size.
std::string pageBytes(size_t size, uint32_t seed) {
  std::string png = "\x89PNG\r\n\x1A\n";
  // The 13 is the length of the header data: two 4-byte sizes plus the 5 bytes after them. Those 5
  // need the explicit length, since a plain C string would end at the first zero byte. Signature
  // and header take 33 bytes in all, so a smaller size still gives a 33-byte page.
  png += be32(13) + "IHDR" + be32(800) + be32(1200) + std::string("\x08\x02\x00\x00\x00", 5) + be32(0);
  // Seeded per page, so pages differ from each other but every run serves the same bytes.
  std::mt19937 rng(seed);
  png.reserve(size);
  while (png.size() < size) png.push_back(static_cast<char>(rng()));
  return png;
}

// send may take only part of the data, so the loop goes on from where it stopped. MSG_NOSIGNAL
// turns a closed peer into an error return; without it SIGPIPE would end the whole server process,
// not just this connection.
bool sendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The image server (child process): keep-alive HTTP/1.1, one thread per
// connection, every GET /p/<n>.png answered after the latency.
[[noreturn]] void serve(int listenFd, int pages, size_t size, std::chrono::milliseconds latency) {
  // Built before the first accept; a client that connects meanwhile waits in the listen backlog.
  // The connection threads hold a reference to this vector, which works because serve never
  // returns.
  std::vector<std::string> bodies;
  for (int i = 0; i < pages; ++i) bodies.push_back(pageBytes(size, static_cast<uint32_t>(i + 1)));
  for (;;) {
    int fd = ::accept(listenFd, nullptr, nullptr);
    if (fd < 0) continue;
    std::thread([fd, &bodies, latency] {
      // Head and body go out in separate sends. With Nagle's algorithm on, the second could wait
      // for the acknowledgement of the first and add a delay that belongs to neither side.
      int one = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Lives across requests on the connection: bytes received past the end of one head stay here
      // for the next.
      std::string buf;
      char chunk[4096];
      for (;;) {
        size_t end;
        // A request ends at the blank line, as no body is expected. A closed or failed connection
        // ends the thread here.
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
          if (n <= 0) {
            ::close(fd);
            return;
          }
          buf.append(chunk, static_cast<size_t>(n));
        }
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        auto sp = head.find(' ');
        // For "GET /p/12.png HTTP/1.1" the spaces are at 3 and 13, so this takes 13 - 3 - 1 = 9
        // characters from index 4: "/p/12.png".
        std::string path = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
        // Skips "/p/" and lets atoi stop at the dot, giving 12. The min keeps the pointer inside a
        // shorter path, which then parses as 0 and gets the 404.
        int n = std::atoi(path.c_str() + std::min(path.size(), size_t{3}));  // "/p/<n>.png"
        // Only this connection's thread sleeps, so requests on parallel connections wait out their
        // latency at the same time.
        std::this_thread::sleep_for(latency);
        if (n < 1 || n > static_cast<int>(bodies.size())) {
          const char* nf = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
          if (!sendAll(fd, nf, std::strlen(nf))) break;
          continue;
        }
        const auto& b = bodies[static_cast<size_t>(n - 1)];
        std::string h =
            "HTTP/1.1 200 OK\r\nContent-Type: image/png\r\nContent-Length: " + std::to_string(b.size()) + "\r\n\r\n";
        if (!sendAll(fd, h.data(), h.size()) || !sendAll(fd, b.data(), b.size())) break;
      }
      ::close(fd);
    }).detach();
  }
}

// The field is given with its colon, as "VmRSS:". atol skips the blanks after it and stops at the
// unit, so "VmRSS:   5120 kB" gives 5120. A missing field gives -1.
long statusKB(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return -1;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// Sorts its own copy, so the caller keeps its order. The vector must not be empty; an even count
// gives the upper of the two middle values, index 2 of 4.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct CurlRun {
  double ms = 0;
  long peakKB = 0;
};

// Starts from an empty folder each time, so the file count at the end sees this run's pages alone.
// The time includes starting the curl process.
CurlRun runCurl(const std::vector<std::string>& urls, const fs::path& dir) {
  fs::remove_all(dir);
  fs::create_directories(dir);
  // --fail turns an HTTP error into a non-zero exit status, which is checked below.
  // --remote-name-all names each file after the last part of its URL, so the URLs must end in
  // distinct names.
  std::vector<std::string> args = {"curl",         "--silent",   "--show-error",     "--no-progress-meter",
                                   "--fail",       "--parallel", "--parallel-max",   "3",
                                   "--output-dir", dir.string(), "--remote-name-all"};
  args.insert(args.end(), urls.begin(), urls.end());
  // These pointers refer into the strings of args, which must stay unchanged until curl has been
  // started.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  auto t0 = Clock::now();
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) die("cannot start curl");
  int status = 0;
  // wait4 reports the usage of this one child, so the image server's memory does not mix in. Linux
  // gives ru_maxrss in kilobytes.
  rusage ru{};
  if (::wait4(pid, &status, 0, &ru) < 0) die("wait for curl");
  CurlRun r{ms(Clock::now() - t0), ru.ru_maxrss};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) die("curl failed");
  if (static_cast<size_t>(std::distance(fs::directory_iterator(dir), fs::directory_iterator())) != urls.size())
    die("curl did not fetch every page");
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  const int pages = argc > 1 ? std::atoi(argv[1]) : 50;
  const size_t kb = argc > 2 ? static_cast<size_t>(std::atol(argv[2])) : 500;
  const auto latency = std::chrono::milliseconds(argc > 3 ? std::atoi(argv[3]) : 20);
  // Must be at least 1: the best and median below need one counted time.
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 5;

  // The server first, before this process has any thread.
  int lfd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so the kernel picks a free one; getsockname writes it back into addr for the
  // URLs.
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 64) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    die("cannot listen on 127.0.0.1");
  // The socket is already listening, so the child inherits it ready and the parent needs no wait
  // before its first request.
  pid_t server = ::fork();
  if (server < 0) die("fork");
  if (server == 0) serve(lfd, pages, kb * 1024, latency);
  ::close(lfd);
  // The server loops for ever, so it has to be killed when main returns; waitpid then collects it.
  struct KillServer {
    pid_t pid;
    ~KillServer() {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  } killServer{server};

  const std::string base = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  std::vector<std::string> urls;
  std::vector<source::RemotePage> remote;
  for (int i = 0; i < pages; ++i) {
    urls.push_back(base + "/p/" + std::to_string(i + 1) + ".png");
    remote.push_back({i, urls.back(), {}, ""});
  }
  const fs::path work = fs::temp_directory_path() / ("bench-download-" + std::to_string(::getpid()));
  fs::create_directories(work / "library");
  // The error_code overload keeps a failed cleanup from throwing out of a destructor.
  struct RemoveWork {
    fs::path p;
    ~RemoveWork() {
      std::error_code ec;
      fs::remove_all(p, ec);
    }
  } removeWork{work};

  auto client = std::make_shared<downloader::Client>(std::make_shared<const httpclient::Client>());
  downloader::Pipeline pipeline(client, (work / "library").string());
  // Read once the client and pipeline exist but before any download, so their standing cost counts
  // as idle and not as growth.
  const long idleKB = statusKB("VmRSS:");
  // Peak resident size from here on (Linux resets VmHWM to the current size).
  { std::ofstream("/proc/self/clear_refs") << "5"; }

  std::vector<double> ours, theirs;
  long curlPeakKB = 0;
  for (int r = 0; r <= rounds; ++r) {  // round 0 warms both sides up and is not counted
    // Each round starts without the chapter in the library. The removal stays outside the timed
    // part.
    fs::remove_all(work / "library" / "Bench");
    auto t0 = Clock::now();
    auto res = pipeline.Run({}, "Bench", "Chapitre 1", nullptr, remote);
    const double t = ms(Clock::now() - t0);
    if (!res) die("pipeline: " + res.error().message);
    if (res->pages != pages) die("pipeline: wrong page count");
    // Runs after the pipeline has returned, so the two sides do not compete for the server or the
    // CPU.
    auto c = runCurl(urls, work / "curl");
    if (r == 0) continue;
    ours.push_back(t);
    theirs.push_back(c.ms);
    curlPeakKB = std::max(curlPeakKB, c.peakKB);
  }
  // Covers all rounds since the reset, the warm-up included, while curl's peak comes from the
  // counted rounds alone.
  const long peakKB = statusKB("VmHWM:");

  const double best = *std::min_element(ours.begin(), ours.end());
  const double curlBest = *std::min_element(theirs.begin(), theirs.end());
  std::printf("download %d pages x %zu KB, %lld ms per request, %d rounds\n", pages, kb,
              static_cast<long long>(latency.count()), rounds);
  std::printf("  pipeline      best %7.1f ms  median %7.1f ms\n", best, median(ours));
  std::printf("  curl -Z x3    best %7.1f ms  median %7.1f ms\n", curlBest, median(theirs));
  // Below 1 the pipeline is faster; 132 ms against 110 ms prints 1.20x.
  std::printf("  time ratio (pipeline / curl, best): %.2fx  (median: %.2fx)  goal <= 1.20x\n", best / curlBest,
              median(ours) / median(theirs));
  std::printf("  memory: pipeline idle %.1f MB, peak %.1f MB (+%.1f MB, goal <= +10 MB); curl peak %.1f MB\n",
              idleKB / 1024.0, peakKB / 1024.0, (peakKB - idleKB) / 1024.0, curlPeakKB / 1024.0);
  return 0;
}
