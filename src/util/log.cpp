/*
 * Turns an event and its attributes into one text line and hands it to a sink. Logger::Log first
 * asks Enabled, so a call below the minimum level or without a sink returns before the time is
 * read and the line formatted. Each sink holds its own mutex for the whole write, which keeps
 * lines of several threads from mixing within that sink.
 */
#include "util/log.hpp"

#include <chrono>
#include <ctime>

namespace korvel::util {

namespace {

const char* LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "INFO";
}

// An empty value needs quotes too, otherwise nothing would stand after the equals sign. Bytes from
// 0x80 up do not, so UTF-8 text stays readable.
bool NeedsQuotes(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v)
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  return false;
}

void AppendValue(std::string& out, std::string_view v) {
  if (!NeedsQuotes(v)) {
    out += v;
    return;
  }
  out += '"';
  for (unsigned char c : v) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // c is unsigned, so UTF-8 bytes are not negative and do not land here; an escape byte 0x1b
        // becomes \x1b.
        if (c < 0x20 || c == 0x7f) {
          char b[8];
          std::snprintf(b, sizeof b, "\\x%02x", c);
          out += b;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

std::string NowText() {
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  // strftime has no milliseconds, so the rest below one second is added by hand: 5007 ms leaves 7,
  // written as .007.
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  localtime_r(&secs, &tm);
  char b[64];
  size_t n = std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(b + n, sizeof b - n, ".%03lld", static_cast<long long>(ms));
  return b;
}

}  // namespace

std::string FormatLogLine(std::string_view time, Level level, std::string_view event, const Attr* attrs, size_t n) {
  std::string out;
  out.reserve(64 + event.size());
  out += "time=";
  out += time;
  out += " level=";
  out += LevelName(level);
  out += " msg=";
  AppendValue(out, event);
  for (size_t i = 0; i < n; ++i) {
    out += ' ';
    // Keys are written as they are; one with a space or an equals sign would break the key=value
    // form.
    out += attrs[i].key;
    out += '=';
    AppendValue(out, attrs[i].value);
  }
  out += '\n';
  return out;
}

void StreamSink::Write(std::string_view line) {
  std::lock_guard l(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
}

std::shared_ptr<FileSink> FileSink::Open(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "a");
  if (!f) return nullptr;
  // The constructor is private, which make_shared cannot reach.
  return std::shared_ptr<FileSink>(new FileSink(f));
}

FileSink::~FileSink() {
  if (f_) std::fclose(f_);
}

void FileSink::Write(std::string_view line) {
  std::lock_guard l(mu_);
  std::fwrite(line.data(), 1, line.size(), f_);
  std::fflush(f_);
}

void MemorySink::Write(std::string_view line) {
  std::lock_guard l(mu_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemorySink::Lines() {
  std::lock_guard l(mu_);
  // A copy, made under the lock, so the caller can read it while others still write.
  return lines_;
}

bool MemorySink::Contains(std::string_view needle) {
  std::lock_guard l(mu_);
  for (auto& s : lines_)
    if (s.find(needle) != std::string::npos) return true;
  return false;
}

// A null sink makes Enabled false for each level.
std::shared_ptr<Logger> Logger::Discard() { return std::make_shared<Logger>(nullptr); }

std::shared_ptr<Logger> Logger::Console(Level min) {
  return std::make_shared<Logger>(std::make_shared<StreamSink>(stdout), min);
}

void Logger::Log(Level level, std::string_view event, Attrs attrs) {
  if (!Enabled(level)) return;
  sink_->Write(FormatLogLine(NowText(), level, event, attrs.begin(), attrs.size()));
}

void Logger::Log(Level level, std::string_view event, const std::vector<Attr>& attrs) {
  if (!Enabled(level)) return;
  sink_->Write(FormatLogLine(NowText(), level, event, attrs.data(), attrs.size()));
}

}  // namespace korvel::util
