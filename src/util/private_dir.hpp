#pragma once
// A folder only the server's user may use: staging areas where nobody else
// may list, plant or swap files.
#include <string>

#include "util/result.hpp"

namespace korvel::util {

// Creates dir with mode 0700 when missing; refuses a link, a file or a folder
// of another user, and takes away any access others have to it.
Result<void> EnsurePrivateDir(const std::string& dir);

}  // namespace korvel::util
