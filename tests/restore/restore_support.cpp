/*
 * Builds the inputs of the restore tests and tracks the server process that a restore leaves
 * running. The upload helpers wrap one file in a multipart body and post it, while the disk
 * helpers write small series folders and a database that stops after a chosen number of
 * migrations. Process control starts from the lock file: LockHolder finds through /proc who has it
 * open, WaitForRestartedServer polls that together with /healthz, and the pid it returns can be
 * handed to a DetachedServer, which ends the process.
 */
#include "restore_support.hpp"

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <thread>
#include <utility>
#include <vector>

#include "support/fresh_db.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const unsigned char kPng[] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48,
                              0x44, 0x52, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00,
                              0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00, 0x0A, 0x49, 0x44, 0x41, 0x54, 0x78,
                              0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D, 0xB4, 0x00,
                              0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

std::vector<fs::path> migrationFiles() {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(fs::path(KORVEL_SOURCE_DIR) / "src/database/migrations"))
    if (e.path().extension() == ".sql") out.push_back(e.path());
  // Directory iteration has no set order; sorting makes "the first `count` files" the same set on
  // each run.
  std::sort(out.begin(), out.end());
  return out;
}

// Signal 0 delivers nothing and just tests whether the process can be signalled. The pid > 0 test
// comes first because kill takes 0 and negative values as process groups.
bool alive(pid_t pid) { return pid > 0 && ::kill(pid, 0) == 0; }

}  // namespace

std::string MultipartFile(std::string_view field, std::string_view filename, std::string_view content) {
  std::string b = "--" + std::string(kBoundary) + "\r\n";
  b += "Content-Disposition: form-data; name=\"" + std::string(field) + "\"; filename=\"" + std::string(filename) +
       "\"\r\n";
  b += "Content-Type: application/octet-stream\r\n\r\n";
  b += content;
  b += "\r\n--" + std::string(kBoundary) + "--\r\n";
  return b;
}

HttpResponse UploadBackup(HttpClient& c, std::string_view content, std::string_view field) {
  return c.Post("/api/v1/restore", MultipartFile(field, "korvel.db", content),
                {{"Content-Type", "multipart/form-data; boundary=" + std::string(kBoundary)}, {"Origin", c.Base()}});
}

void WriteSeries(const fs::path& library, const std::string& name, int chapters) {
  // Numbering starts at 1, so two chapters give "Chapitre 1/001.png" and "Chapitre 2/001.png".
  // With zero chapters not even the series folder is made.
  for (int i = 1; i <= chapters; ++i) {
    fs::path dir = library / name / ("Chapitre " + std::to_string(i));
    fs::create_directories(dir);
    std::ofstream(dir / "001.png", std::ios::binary).write(reinterpret_cast<const char*>(kPng), sizeof kPng);
  }
}

size_t MigrationCount() { return migrationFiles().size(); }

void WriteOlderDatabase(const fs::path& path, size_t count) {
  // Truncates whatever was there; SQLite takes a zero-length file for an empty database.
  std::ofstream(path).close();
  OtherConnection c(path.string());
  c.Exec(
      "CREATE TABLE schema_migrations (version TEXT PRIMARY KEY, applied_at TEXT NOT NULL DEFAULT "
      "(strftime('%Y-%m-%dT%H:%M:%fZ','now')))");
  auto files = migrationFiles();
  // A count above the number of files applies them all, and 0 leaves just the empty
  // schema_migrations table.
  for (size_t i = 0; i < count && i < files.size(); ++i) {
    c.Exec(ReadFile(files[i]));
    c.Exec("INSERT INTO schema_migrations (version) VALUES ('" + files[i].filename().string() + "')");
  }
}

pid_t LockHolder(const fs::path& dataDir) {
  std::error_code ec;
  // The links under /proc/<pid>/fd hold resolved paths, so the lock path is resolved too before
  // the two are compared.
  const fs::path lock = fs::weakly_canonical(dataDir / "korvel.lock", ec);
  for (const auto& proc : fs::directory_iterator("/proc", ec)) {
    const std::string name = proc.path().filename().string();
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    // A process that has ended, or whose fd folder may not be opened, then gives an empty loop
    // instead of an exception.
    std::error_code fec;
    for (const auto& fd : fs::directory_iterator(proc.path() / "fd", fec)) {
      std::error_code lec;
      if (fs::read_symlink(fd.path(), lec) == lock) return static_cast<pid_t>(std::stol(name));
    }
  }
  return -1;
}

DetachedServer& DetachedServer::operator=(DetachedServer&& o) noexcept {
  if (this != &o) {
    Stop();
    // Leaves `o` at -1, so its destructor stops nothing.
    pid_ = std::exchange(o.pid_, -1);
  }
  return *this;
}

bool DetachedServer::Stop(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return true;
  // Clearing pid_ first makes a second call, such as the destructor's after an explicit Stop,
  // return true without signalling a number the system may have reused.
  const pid_t pid = std::exchange(pid_, -1);
  if (!alive(pid)) return true;
  ::kill(pid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (alive(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  if (!alive(pid)) return true;
  ::kill(pid, SIGKILL);
  while (alive(pid)) std::this_thread::sleep_for(20ms);
  return false;
}

pid_t WaitForRestartedServer(const fs::path& dataDir, const std::string& base, pid_t notPid,
                             std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  HttpClient probe(base);
  probe.SetTimeout(1s);
  while (std::chrono::steady_clock::now() < deadline) {
    const pid_t pid = LockHolder(dataDir);
    // The old server may still hold the lock while it shuts down, so its pid does not count, and
    // /healthz is asked once another process holds it.
    if (pid > 0 && pid != notPid && probe.Get("/healthz").status == 200) return pid;
    std::this_thread::sleep_for(100ms);
  }
  // Past the limit the health answer no longer counts: a holder other than notPid is still
  // returned.
  return LockHolder(dataDir) != notPid ? LockHolder(dataDir) : -1;
}

}  // namespace korvel::testing
