#include "procutil/systemd.hpp"

#include <unistd.h>

#include <cstdlib>
#include <string>

namespace korvel::procutil {

bool StartedBySystemd() {
  const char* inv = std::getenv("INVOCATION_ID");
  if (!inv || !*inv) return false;
  const char* pid = std::getenv("SYSTEMD_EXEC_PID");
  if (!pid || !*pid) return true;  // systemd before 248 does not set it
  return std::string(pid) == std::to_string(::getpid());
}

}  // namespace korvel::procutil
