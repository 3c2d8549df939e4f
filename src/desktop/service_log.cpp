#include "desktop/service_log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "config/config.hpp"
#include "restore/manager.hpp"

namespace korvel::desktop {

namespace {

// O_APPEND: the restore and update helpers append to the same file while the
// server still writes to it, and neither may overwrite the other's lines.
class PrivateFileSink : public util::LogSink {
 public:
  explicit PrivateFileSink(int fd) : fd_(fd) {}
  ~PrivateFileSink() override { ::close(fd_); }
  void Write(std::string_view line) override {
    std::lock_guard l(mu_);
    while (!line.empty()) {
      const ssize_t n = ::write(fd_, line.data(), line.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a full disk loses log lines, never the server
      line.remove_prefix(size_t(n));
    }
  }

 private:
  std::mutex mu_;
  int fd_;
};

}  // namespace

Result<std::shared_ptr<util::LogSink>> OpenPrivateLogFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Errorf("open {}: not a regular file", path);
  }
  if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0) {
    const int err = errno;
    ::close(fd);
    return Errorf("chmod {}: {}", path, std::strerror(err));
  }
  return std::shared_ptr<util::LogSink>(std::make_shared<PrivateFileSink>(fd));
}

std::shared_ptr<util::Logger> serviceLogger() {
  // The first line says why the log is not in its file.
  auto toStderr = [](const std::string& why) {
    auto log = std::make_shared<util::Logger>(std::make_shared<util::StreamSink>(stderr), util::Level::Info);
    log->Warn("service_log_unavailable", {{"error", why}});
    return log;
  };
  auto dir = config::DefaultDataDir();
  if (!dir) return toStderr("resolve data dir: " + dir.error().message);
  std::error_code ec;
  std::filesystem::create_directories(*dir, ec);
  if (ec) return toStderr("create " + *dir + ": " + ec.message());
  auto sink = OpenPrivateLogFile((std::filesystem::path(*dir) / restore::kServiceLogName).string());
  if (!sink) return toStderr(sink.error().message);
  return std::make_shared<util::Logger>(*sink, util::Level::Info);
}

}  // namespace korvel::desktop
