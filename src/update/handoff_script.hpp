#pragma once
// The helper that puts a new executable in place. A running program's file
// is replaced only once that program has ended, so the server writes this
// POSIX shell script, starts it in a session of its own and ends; the script
// waits for the server's process to be gone, renames the verified executable
// over the old one (which stays beside it as <name>.previous for a manual
// rollback) and starts the program again the way it was running.
//
// Arguments, in order: server pid, staged executable, executable to replace,
// log file, restart mode ("exec" or "systemd"), then the executable's own
// arguments.
//
// The helper waits only while that pid still runs the executable it is to
// replace (a pid reused by another program is not waited on), signals no
// process at all, and gives up without touching anything when the server has
// not ended after ten minutes.
#include <string_view>

namespace korvel::update {

std::string_view HandoffScript();

}  // namespace korvel::update
