#pragma once
// The diagnostic report: a plain-text summary of the server's state and the
// end of its log, for the owner to paste into a support request. Built from
// plain values so every line can be tested; masked before it leaves.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"

namespace korvel::diagnostic {

struct StorageStatus {
  uint64_t free_bytes = 0;
  int64_t min_free_mb = 0;
  bool paused = false;
};

struct JobCounts {
  int64_t queued = 0, running = 0, completed = 0, failed = 0;
};

struct SourceLine {
  std::string name, id;
};

struct ReportInput {
  util::TimePoint now;
  std::optional<util::TimePoint> started_at;
  std::string data_dir;
  std::string library_dir;
  std::optional<StorageStatus> storage;            // absent: no storage guard
  std::optional<int64_t> mangas;                   // absent: the count failed
  std::optional<JobCounts> jobs;                   // absent: no job repository
  std::optional<std::vector<SourceLine>> sources;  // absent: no registry
  std::string log_tail;                            // LogTail's text
};

// The report before masking.
std::string BuildReport(const ReportInput& in);

// "3h25m7s", "25m7s", "7s".
std::string CompactDuration(std::chrono::seconds d);

inline constexpr size_t kTailLines = 200;
inline constexpr const char* kNoLogNote = "(pas de fichier journal — l'application tourne probablement en console)\n";

// The last `lines` lines of the file, each ending in a line break; read from
// the end of the file, never more than `maxBytes` of it. The console note
// when the file cannot be read.
std::string LogTail(const std::string& path, size_t lines = kTailLines, size_t maxBytes = 4 << 20);

}  // namespace korvel::diagnostic
