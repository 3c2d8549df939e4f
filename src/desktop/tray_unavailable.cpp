// The tray mode in a build made without the desktop libraries.
#include <cstdio>

#include "desktop/tray.hpp"

namespace korvel::desktop {

int cmdTray(const std::vector<std::string>&) {
  std::fputs(
      "error: le mode barre des tâches n'est pas disponible dans cette version de Korvel "
      "(construite sans GTK, WebKitGTK ni ayatana-appindicator). Lance « korvel serve » à la place.\n",
      stderr);
  return 1;
}

}  // namespace korvel::desktop
