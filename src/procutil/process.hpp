#pragma once
// Outside programs started directly (never through a shell): the argument
// list reaches the program exactly as given, whatever characters it holds.
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::procutil {

// Full path of an executable file found on PATH (a name holding "/" is taken
// as it is); empty when there is none.
std::string LookPath(std::string_view name);

struct RunResult {
  int exit_code = -1;  // 128 + signal number when a signal ended the program
  std::string output;  // standard output, at most kMaxOutput bytes kept
  std::string errors;  // standard error, its first RunOptions::keep_stderr bytes
};
inline constexpr size_t kMaxOutput = 1 << 20;

struct RunOptions {
  // How much of the standard error to keep (the rest is read and dropped);
  // zero sends it to /dev/null.
  size_t keep_stderr = 0;
};

// Runs program with args, collects its standard output and waits for it to
// end. Standard input and error are /dev/null. The program gets its own
// process group, killed as a whole when ctx ends; the call then returns a
// Cancelled error.
Result<RunResult> Run(const util::Context& ctx, const std::string& program, const std::vector<std::string>& args,
                      const RunOptions& opts = {});

// Starts program with args and does not wait for it: it is detached from this
// process (no zombie, no inherited descriptors) and outlives the server. An
// error when it could not be started at all.
Result<void> Start(const std::string& program, const std::vector<std::string>& args);

}  // namespace korvel::procutil
