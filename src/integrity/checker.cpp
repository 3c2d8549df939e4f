/*
 * Walks the indexed series, their chapters and their pages, and records an Issue for what the disk
 * no longer matches. Start claims running_ under mu_ and hands Run to a worker thread, which
 * stores the report in last_ under the same mutex; GetStatus copies both out. thread_mu_ covers
 * only the thread object, since a join made while holding mu_ would keep the worker from ever
 * finishing. Pages are judged by their first bytes; nothing is decoded.
 */
#include "integrity/checker.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "repository/chapter_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "storage/storage.hpp"

namespace korvel::integrity {

namespace {

constexpr std::string_view kChapterMissingDetail = "Le dossier du chapitre a disparu du disque";
constexpr std::string_view kMissingOne = "page manquante sur le disque";
constexpr std::string_view kMissingMany = "pages manquantes sur le disque";
constexpr std::string_view kUnreadableOne = "fichier illisible (pas une image valide)";
constexpr std::string_view kUnreadableMany = "fichiers illisibles (pas des images valides)";
constexpr std::string_view kListFailed = "Impossible de lire la liste des séries : la vérification n'a rien contrôlé";

bool startsWith(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool isDir(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  const long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  // The sign is split off first so both divisions work on a positive number: -12600 seconds gives
  // 12600 / 3600 = 3 and 1800 / 60 = 30, hence "-03:30".
  const long a = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, off < 0 ? '-' : '+', a / 3600, (a % 3600) / 60);
}

// The signatures that begin with a NUL byte carry an explicit length: built from the bare literal,
// the view would be empty and every input would match.
bool looksLikeImage(std::string_view b) {
  // The image signatures of web content sniffing.
  static constexpr std::string_view kExact[] = {std::string_view("\x00\x00\x01\x00", 4),
                                                std::string_view("\x00\x00\x02\x00", 4),
                                                "BM",
                                                "GIF87a",
                                                "GIF89a",
                                                "\x89PNG\x0D\x0A\x1A\x0A",
                                                "\xFF\xD8\xFF"};
  for (auto sig : kExact)
    if (startsWith(b, sig)) return true;
  // Bytes 4 to 7 hold the RIFF size and are skipped. The length test comes first because substr
  // throws when its start lies past the end.
  if (b.size() >= 14 && startsWith(b, "RIFF") && b.substr(8, 6) == "WEBPVP") return true;
  // Formats the sniffing does not know.
  if (b.size() >= 12 && b.substr(4, 4) == "ftyp") return true;                       // AVIF, HEIC
  if (b.size() >= 2 && uint8_t(b[0]) == 0xFF && uint8_t(b[1]) == 0x0A) return true;  // JPEG XL code stream
  if (b.size() >= 12 && startsWith(b, std::string_view("\x00\x00\x00\x0C\x6A\x50\x20\x20", 8)))
    return true;  // JPEG 2000
  return false;
}

bool looksLikeImageFile(const std::string& path) {
  // O_NONBLOCK: a FIFO planted under a page's name must not hang the run.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char buf[512];
  size_t got = 0;
  // A read may return fewer bytes than asked, so it repeats until the buffer is full or the file
  // ends. On an error other than EINTR, the bytes read so far are judged.
  while (got < sizeof buf) {
    const ssize_t n = ::read(fd, buf + got, sizeof buf - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  ::close(fd);
  return looksLikeImage(std::string_view(buf, got));
}

std::string pluralize(int n, std::string_view singular, std::string_view plural) {
  if (n == 1) return "1 " + std::string(singular);
  return fmt::format("{} {}", n, plural);
}

Checker::Checker(std::string libraryDir, std::shared_ptr<repository::MangaRepository> mangas,
                 std::shared_ptr<repository::ChapterRepository> chapters,
                 std::shared_ptr<repository::FollowRepository> follows)
    : LibraryDir(storage::CleanPath(libraryDir)),
      mangas_(std::move(mangas)),
      chapters_(std::move(chapters)),
      follows_(std::move(follows)) {}

// The worker uses this object, and destroying a thread that is still joinable would end the
// process.
Checker::~Checker() { Wait(); }

bool Checker::Start(util::Context ctx) {
  {
    std::lock_guard l(mu_);
    if (running_) return false;
    running_ = true;
  }
  std::lock_guard t(thread_mu_);
  if (worker_.joinable()) worker_.join();  // the previous run, already finished
  // The context is captured by value, so it outlives the caller's. Run works without mu_ held,
  // which lets GetStatus answer during a run; the report and the flag then change under one lock,
  // so no caller sees a finished run with the older report.
  worker_ = std::thread([this, ctx] {
    Report r = Run(ctx);
    std::lock_guard l(mu_);
    last_ = std::move(r);
    running_ = false;
  });
  return true;
}

Status Checker::GetStatus() {
  std::lock_guard l(mu_);
  return Status{running_, last_};
}

// Must not be called from the worker itself, for example through BeforeChapter: a thread cannot
// join itself.
void Checker::Wait() {
  std::lock_guard t(thread_mu_);
  if (worker_.joinable()) worker_.join();
}

Report Checker::Run(const util::Context& ctx) {
  Report rep;
  auto now = [] { return LocalRFC3339(std::chrono::system_clock::now()); };
  rep.StartedAt = now();
  auto series = mangas_->List(ctx, "");
  if (!series) {
    rep.Error = std::string(kListFailed);
    rep.FinishedAt = now();
    return rep;
  }
  for (const auto& m : *series) {
    bool canRedownload = false;
    // Asked once per series and copied into each of its issues. A failed lookup, an absent follow
    // and an empty provider_id all count as false.
    if (follows_) {
      auto f = follows_->Get(ctx, m.ID);
      canRedownload = f && f->found && !f->follow.provider_id.empty();
    }
    auto chapters = chapters_->ListByManga(ctx, m.ID);
    if (!chapters) continue;
    for (const auto& ch : *chapters) {
      // Cancellation is tested between chapters, so one already begun is finished, and the report
      // returned holds what was found up to then.
      if (ctx.Done()) {
        rep.FinishedAt = now();
        return rep;
      }
      if (BeforeChapter) BeforeChapter();
      ++rep.ChaptersChecked;
      auto issue = [&](std::string_view kind, std::string detail) {
        rep.Issues.push_back(
            Issue{m.ID, m.Shown(), ch.ID, ch.ChapterKey, std::string(kind), std::move(detail), canRedownload});
      };
      const std::string folder = LibraryDir + "/" + ch.DirectoryPath;
      if (!isDir(folder)) {
        issue(kChapterMissing, std::string(kChapterMissingDetail));
        // A lost folder gives one issue instead of one for each of its pages.
        continue;
      }
      auto pages = chapters_->ListPages(ctx, ch.ID);
      if (!pages) continue;
      int missing = 0, unreadable = 0;
      for (const auto& p : *pages) {
        ++rep.PagesChecked;
        const std::string file = folder + "/" + p.Filename;
        struct stat st {};
        if (::stat(file.c_str(), &st) != 0) {
          if (errno == ENOENT || errno == ENOTDIR)
            ++missing;
          else
            ++unreadable;  // there, but not ours to read
          continue;
        }
        if (st.st_size == 0 || !looksLikeImageFile(file)) ++unreadable;
      }
      // One chapter can yield both kinds: 3 absent pages and 1 empty file give "3 pages manquantes
      // sur le disque" and "1 fichier illisible (pas une image valide)".
      if (missing > 0) issue(kPagesMissing, pluralize(missing, kMissingOne, kMissingMany));
      if (unreadable > 0) issue(kUnreadable, pluralize(unreadable, kUnreadableOne, kUnreadableMany));
    }
  }
  rep.FinishedAt = now();
  return rep;
}

}  // namespace korvel::integrity
