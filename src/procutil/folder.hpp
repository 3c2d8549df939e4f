#pragma once
// The folder picker and the file manager of the desktop the server runs on.
#include <string>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::procutil {

// Shows a folder picker (zenity, else kdialog) on the server's display,
// starting at initialPath. The chosen folder, or "" when the owner cancelled.
// An error when no picker or no display is available, or the picker failed.
// The picker is killed when ctx ends.
Result<std::string> BrowseFolder(const util::Context& ctx, const std::string& description,
                                 const std::string& initialPath);

// Opens path in the desktop's file manager (xdg-open), without waiting.
Result<void> OpenFolder(const std::string& path);

}  // namespace korvel::procutil
