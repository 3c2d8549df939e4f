#pragma once
// The log file of the modes that run without a console (service, tray):
// korvel-service.log in the data folder. It holds the first pairing link, so
// only its owner may read it.
#include <memory>
#include <string>

#include "util/log.hpp"
#include "util/result.hpp"

namespace korvel::desktop {

// Opens path for appending: created with mode 0600, never through a symbolic
// link, and narrowed to 0600 when it already exists (the restore and update
// helpers' shell redirections create it with the usual umask).
Result<std::shared_ptr<util::LogSink>> OpenPrivateLogFile(const std::string& path);

// The logger of the detached modes, at info level: the log file in the data
// folder (created when missing), resolved as every other lookup of the process
// does (so --data-dir counts). Standard error when the folder cannot be
// resolved or created or the file cannot be opened.
std::shared_ptr<util::Logger> serviceLogger();

}  // namespace korvel::desktop
