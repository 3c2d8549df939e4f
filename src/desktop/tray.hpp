#pragma once
// The tray mode (`korvel tray`): the whole server in the background, an icon
// with its menu, and the application window, in one process per user.
#include <string>
#include <vector>

namespace korvel::desktop {

// Runs until the owner quits or the server stops; returns the exit status.
// The only argument read is --minimized (or -minimized): the window starts hidden.
// In a build without the desktop libraries it says so and returns non-zero.
int cmdTray(const std::vector<std::string>& args);

}  // namespace korvel::desktop
