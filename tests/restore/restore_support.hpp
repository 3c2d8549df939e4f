#pragma once
// Helpers of the backup and restore tests: upload bodies, small libraries,
// backup files of every kind, and the server a restore starts again.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "support/http_client.hpp"

namespace korvel::testing {

inline constexpr std::string_view kBoundary = "----korvel-test-boundary";

// A multipart/form-data body with one file in field `field`.
std::string MultipartFile(std::string_view field, std::string_view filename, std::string_view content);
// POST /api/v1/restore with that body.
HttpResponse UploadBackup(HttpClient& c, std::string_view content, std::string_view field = "backup");

// A series folder with `chapters` chapters of one 1×1 PNG page each.
void WriteSeries(const std::filesystem::path& library, const std::string& name, int chapters);

// A database file holding only the first `count` embedded migrations, as an
// older version of the program left it.
void WriteOlderDatabase(const std::filesystem::path& path, size_t count);
// Number of migration files this program embeds.
size_t MigrationCount();

// The process holding the data folder's lock file open (the running server), or -1.
pid_t LockHolder(const std::filesystem::path& dataDir);

// A server this test did not start (the restore helper did): stopped with
// SIGTERM (SIGKILL after the limit) when this goes away, so no process is left behind.
class DetachedServer {
 public:
  DetachedServer() = default;
  explicit DetachedServer(pid_t pid) : pid_(pid) {}
  DetachedServer(const DetachedServer&) = delete;
  DetachedServer& operator=(const DetachedServer&) = delete;
  DetachedServer& operator=(DetachedServer&& o) noexcept;
  ~DetachedServer() { Stop(); }
  // True when it ended within the limit without SIGKILL.
  bool Stop(std::chrono::milliseconds limit = std::chrono::seconds(20));
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
};

// Waits until a server other than `notPid` holds the lock and answers /healthz
// at base; its pid, or -1 after the limit.
pid_t WaitForRestartedServer(const std::filesystem::path& dataDir, const std::string& base, pid_t notPid,
                             std::chrono::milliseconds limit);

}  // namespace korvel::testing
