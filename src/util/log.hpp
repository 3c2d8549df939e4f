#pragma once
// Structured logging: one snake_case event name plus key=value attributes per line.
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvel::util {

enum class Level : uint8_t { Debug, Info, Warn, Error };

struct Attr {
  std::string key;
  std::string value;

  Attr(std::string_view k, std::string_view v) : key(k), value(v) {}
  Attr(std::string_view k, const std::string& v) : key(k), value(v) {}
  Attr(std::string_view k, const char* v) : key(k), value(v ? v : "") {}
  Attr(std::string_view k, bool v) : key(k), value(v ? "true" : "false") {}
  template <class N, std::enable_if_t<std::is_arithmetic_v<N> && !std::is_same_v<N, bool>, int> = 0>
  Attr(std::string_view k, N v) : key(k), value(Number(v)) {}

 private:
  template <class N>
  static std::string Number(N v) {
    if constexpr (std::is_floating_point_v<N>) {
      char b[64];
      std::snprintf(b, sizeof b, "%g", static_cast<double>(v));
      return b;
    } else {
      return std::to_string(v);
    }
  }
};

using Attrs = std::initializer_list<Attr>;

// Where formatted lines go. Thread-safe.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void Write(std::string_view line) = 0;
};

// Writes to a FILE* (stdout in console mode).
class StreamSink : public LogSink {
 public:
  explicit StreamSink(FILE* f) : f_(f) {}
  void Write(std::string_view line) override;

 private:
  std::mutex mu_;
  FILE* f_;
};

// Appends to a log file (tray and service modes).
class FileSink : public LogSink {
 public:
  static std::shared_ptr<FileSink> Open(const std::string& path);
  ~FileSink() override;
  void Write(std::string_view line) override;

 private:
  explicit FileSink(FILE* f) : f_(f) {}
  std::mutex mu_;
  FILE* f_;
};

// Collects lines in memory; tests read them back.
class MemorySink : public LogSink {
 public:
  void Write(std::string_view line) override;
  std::vector<std::string> Lines();
  bool Contains(std::string_view needle);

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

class Logger {
 public:
  Logger(std::shared_ptr<LogSink> sink, Level min = Level::Info) : sink_(std::move(sink)), min_(min) {}
  // A logger that drops everything.
  static std::shared_ptr<Logger> Discard();
  static std::shared_ptr<Logger> Console(Level min = Level::Info);

  void Log(Level level, std::string_view event, Attrs attrs = {});
  void Log(Level level, std::string_view event, const std::vector<Attr>& attrs);
  void Debug(std::string_view event, Attrs attrs = {}) { Log(Level::Debug, event, attrs); }
  void Info(std::string_view event, Attrs attrs = {}) { Log(Level::Info, event, attrs); }
  void Warn(std::string_view event, Attrs attrs = {}) { Log(Level::Warn, event, attrs); }
  void Error(std::string_view event, Attrs attrs = {}) { Log(Level::Error, event, attrs); }
  bool Enabled(Level level) const { return sink_ && level >= min_; }

 private:
  std::shared_ptr<LogSink> sink_;
  Level min_;
};

// Formats one line: time, level, event, then key=value pairs (values quoted when needed).
std::string FormatLogLine(std::string_view time, Level level, std::string_view event, const Attr* attrs, size_t n);

}  // namespace korvel::util
