#pragma once
// Whether systemd started this very process as a service.

namespace korvel::procutil {

// INVOCATION_ID is set by systemd for each run of a unit. It is inherited by
// every child, so a program started from inside a service (a shell, a test
// runner) would see it too: when systemd also names the process it started
// (SYSTEMD_EXEC_PID), that must be this one.
bool StartedBySystemd();

}  // namespace korvel::procutil
