#pragma once
// The helper that swaps a restored database in. A database the server holds
// open cannot be replaced under it, so the server writes this POSIX shell
// script, starts it in a session of its own and ends; the script waits for
// the server's process to be gone, swaps the files and starts the server
// again the way it was running.
//
// Arguments, in order: server pid, staged file, live database, marker file,
// failure record, log file, data folder lock file, restart mode ("exec" or
// "systemd"), executable, then the executable's own arguments.
//
// The swap stops at the first step that fails: the original database and
// its -wal and -shm files go back where they were, the failure record gets
// the reason (first line) and "rollback=ok" or "rollback=failed" (second
// line), and no marker is written. The marker is written only after a
// complete swap.
#include <string_view>

namespace korvel::restore {

std::string_view SwapScript();

}  // namespace korvel::restore
