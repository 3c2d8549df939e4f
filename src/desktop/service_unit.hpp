#pragma once
// The systemd unit that runs the server as a system service.
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::desktop {

inline constexpr std::string_view kUnitName = "korvel.service";

struct UnitSpec {
  std::string executable;  // absolute path of the korvel program
  std::string data_dir;    // pinned with --data-dir
  bool tailscale = false;  // --tailscale at every start
  std::string user;        // the account the server runs as
};

// One word of an ExecStart= line as systemd reads it back: "%" doubled
// (specifiers), "$" doubled in the arguments (variables; systemd does not
// expand them in the program's path), and the word in double quotes with
// backslash escapes when it holds a blank, a quote, a backslash or ";" (which
// would separate commands), or is empty.
std::string QuoteExecWord(std::string_view word, bool program = false);

// The unit file. Refuses what a unit cannot carry safely: control characters
// in a path, an account name outside the usual letters.
Result<std::string> UnitText(const UnitSpec& spec);

}  // namespace korvel::desktop
