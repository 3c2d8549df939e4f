/*
 * Formats a plain-text diagnostic report in French and reads the log excerpt that goes into it.
 * BuildReport looks up nothing but the build's own version and platform: the caller gathers the
 * values first, with LogTail supplying log_tail, and an absent optional drops its line or section.
 * LogTail answers a failure to open or read with kNoLogNote instead of an error, so a report can
 * be built without a log.
 */
#include "diagnostic/report.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "version/version.hpp"

namespace korvel::diagnostic {

namespace {

constexpr const char* kOS = "linux";
#if defined(__x86_64__)
constexpr const char* kArch = "amd64";
#elif defined(__aarch64__)
constexpr const char* kArch = "arm64";
#elif defined(__i386__)
constexpr const char* kArch = "386";
#else
constexpr const char* kArch = "unknown";
#endif

std::string localTime(util::TimePoint t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

}  // namespace

// A negative duration, as after the clock was set back, counts as zero. Units below the largest
// one shown stay even at zero: 3600 seconds give "1h0m0s".
std::string CompactDuration(std::chrono::seconds d) {
  int64_t s = std::max<int64_t>(0, d.count());
  const int64_t h = s / 3600, m = (s % 3600) / 60;
  s %= 60;
  if (h > 0) return fmt::format("{}h{}m{}s", h, m, s);
  if (m > 0) return fmt::format("{}m{}s", m, s);
  return fmt::format("{}s", s);
}

std::string BuildReport(const ReportInput& in) {
  std::string out = "Korvel — rapport de diagnostic\n";
  out += fmt::format("Généré le {}\n\n", localTime(in.now));
  out += fmt::format("Version   : {} (canal {})\n", version::Version, version::Channel);
  out += fmt::format("Système   : {}/{}\n", kOS, kArch);
  if (in.started_at) {
    auto up = std::chrono::round<std::chrono::seconds>(in.now - *in.started_at);
    out += fmt::format("Démarré   : depuis {}\n", CompactDuration(up));
  }
  out += fmt::format("Données   : {}\n", in.data_dir);
  out += fmt::format("Bibliothèque : {}\n", in.library_dir);
  // "Go" here means 2^30 bytes, so 1610612736 free bytes print as 1.5.
  if (in.storage)
    out += fmt::format("Stockage  : {:.1f} Go libres, seuil {} Mo, file en pause : {}\n",
                       double(in.storage->free_bytes) / 1073741824.0, in.storage->min_free_mb,
                       in.storage->paused ? "true" : "false");
  if (in.mangas) out += fmt::format("Mangas    : {}\n", *in.mangas);
  if (in.jobs)
    out += fmt::format("Téléchargements : {} en attente, {} en cours, {} terminés, {} échoués\n", in.jobs->queued,
                       in.jobs->running, in.jobs->completed, in.jobs->failed);
  if (in.sources) {
    out += "\nSources :\n";
    for (const auto& s : *in.sources) out += fmt::format("  - {} ({})\n", s.name, s.id);
  }
  out += "\n--- Journal (dernières lignes) ---\n";
  out += in.log_tail;
  return out;
}

std::string LogTail(const std::string& path, size_t lines, size_t maxBytes) {
  // O_NONBLOCK keeps the open from hanging on a FIFO with no writer, which the regular-file check
  // below then turns away; O_NOFOLLOW fails on a symbolic link as the last path component.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return kNoLogNote;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return kNoLogNote;
  }
  // Read backwards in blocks until enough line breaks are in hand: the
  // file has no rotation and may be large, its tail is not.
  constexpr size_t kBlock = 64 << 10;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  uint64_t pos = size;
  std::string buf;
  auto breaks = [&] {
    // Line breaks that separate lines, not the trailing ones.
    size_t end = buf.find_last_not_of('\n');
    return end == std::string::npos ? size_t{0} : size_t(std::count(buf.begin(), buf.begin() + end, '\n'));
  };
  bool failed = false;
  // Once `lines` separators are in hand, the wanted lines are whole, since a break stands right
  // before the first of them. If maxBytes runs out sooner, the oldest line kept may lack its
  // beginning.
  while (pos > 0 && buf.size() < maxBytes && breaks() < lines) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>({kBlock, pos, maxBytes - buf.size()}));
    std::string block(n, '\0');
    const ssize_t got = ::pread(fd, block.data(), n, static_cast<off_t>(pos - n));
    if (got < 0) {
      failed = true;
      break;
    }
    block.resize(static_cast<size_t>(got));
    pos -= n;
    buf.insert(0, block);
    if (static_cast<size_t>(got) < n) break;
  }
  ::close(fd);
  if (failed) return kNoLogNote;
  while (!buf.empty() && buf.back() == '\n') buf.pop_back();
  // Keep the last `lines` lines: walk back over that many line breaks.
  size_t start = 0, count = 0;
  // For "a\nb\nc" and two lines, breaks are found at 3 and 1, so start becomes 2 and "b\nc"
  // remains. With fewer breaks than asked for, start stays 0 and the whole buffer is kept.
  for (size_t i = buf.size(); i > 0;) {
    const size_t nl = buf.rfind('\n', i - 1);
    if (nl == std::string::npos) break;
    if (++count == lines) {
      start = nl + 1;
      break;
    }
    i = nl;
  }
  std::string tail = buf.substr(start);
  // An empty log gives a single line break, not the note.
  return tail + "\n";
}

}  // namespace korvel::diagnostic
