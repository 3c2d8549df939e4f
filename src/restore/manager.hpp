#pragma once
// Restoring a backup, in three steps: the upload is staged and checked
// (Inspect), the owner confirms (Confirm: safety snapshot, swap helper, the
// server stops), and the restarted server checks what is in place and keeps
// a report that is read once (VerifyAfterRestart, ConsumeOutcome).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}
namespace korvel::http {
class BodyReader;
}

namespace korvel::restore {

// What an uploaded backup holds, shown to the owner before confirming.
struct Inspection {
  std::string id;
  int64_t mangas = 0;
  int64_t chapters = 0;
  int64_t progress = 0;
  std::string schema_version;   // newest migration recorded in the file
  std::string current_version;  // newest migration of this program
};

// How the last restore went, for the web reader, once.
struct Outcome {
  bool restored = false;
  bool integrity_ok = false;
  int64_t mangas = 0;
  std::string error;  // empty when all went well
};

// Names in the data folder.
inline constexpr const char* kStagingDir = "restore-staging";
inline constexpr const char* kMarkerName = "restore-done";
// In the staging folder: written by the swap helper when a swap failed.
inline constexpr const char* kFailureName = "restore-failed";
// The log of the detached modes: a restarted server appends its output here.
inline constexpr const char* kServiceLogName = "korvel-service.log";

// Local date and time as YYYYMMDD-HHMMSS, for snapshot file names.
std::string LocalStamp(util::TimePoint t);

// How the helper starts the program again.
struct Relaunch {
  bool systemd = false;  // the unit's Restart= brings the server back
  std::string executable;
  std::vector<std::string> args;  // without the program name
};
// The running process: /proc/self/exe, /proc/self/cmdline, whether systemd started it.
Result<Relaunch> CurrentProcess();

struct ManagerOptions {
  std::string data_dir;
  std::string db_path;
  std::shared_ptr<database::Db> live_db;
  std::set<std::string> known_versions;
  std::function<void()> cancel_self;  // ends the server in its orderly way
  std::shared_ptr<util::Logger> log;
  std::shared_ptr<util::Clock> clock = util::Clock::System();
  // Tests replace how the running process is described.
  std::function<Result<Relaunch>()> relaunch = CurrentProcess;
};

class Manager {
 public:
  explicit Manager(ManagerOptions o);

  // Stages the upload read from body and validates it. Errors: kind Invalid
  // when the body itself could not be read; otherwise the French message of
  // the step that failed (storing or validation).
  Result<Inspection> Inspect(http::BodyReader& body);
  // Safety snapshot, swap helper, then the server stops. Error messages are French.
  Result<void> Confirm(const std::string& id);
  void Cancel(const std::string& id);
  // At start, once the database is open and migrated: reads what the helper left.
  void VerifyAfterRestart(database::Db& db);
  std::optional<Outcome> ConsumeOutcome();

  // The checks of an uploaded file, in order; the French message of the first that fails.
  static Result<Inspection> Validate(const std::string& path, const std::set<std::string>& known);

 private:
  Result<void> spawnRestoreHelper(const std::string& staged);

  ManagerOptions o_;
  std::mutex mu_;
  std::map<std::string, std::string> pending_;
  std::optional<Outcome> outcome_;
  bool confirmed_ = false;
};

}  // namespace korvel::restore
