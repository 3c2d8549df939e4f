#pragma once
// What a forked child does before exec, shared by the ways we start programs.
// Only async-signal-safe calls: the server has other threads.
namespace korvel::procutil {

// Default dispositions and an empty mask for the signals the server changes.
void ResetSignalsInChild();
// in, out and err as 0, 1, 2; errFd as 3 (closed by exec); every other descriptor closed.
void ArrangeDescriptorsInChild(int in, int out, int err, int errFd);
// execv, or the errno written to descriptor 3 and exit 127.
[[noreturn]] void ExecOrReportInChild(const char* path, char* const* argv);

}  // namespace korvel::procutil
