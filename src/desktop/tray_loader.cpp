// `korvel tray` in a build with the desktop libraries: the tray and its window
// are a module carried inside this executable. It is written to an anonymous
// memory file and loaded from there, so the program stays one file (what the
// updater swaps) and the console server never loads GTK or WebKit.
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "desktop/tray.hpp"

// The module's bytes, placed by the assembler; read-only data that stays on
// disk until `tray` reads it.
asm(".section .rodata.korvel_desktop_module,\"a\",@progbits\n"
    ".balign 64\n"
    ".globl korvel_desktop_module_begin\n"
    ".hidden korvel_desktop_module_begin\n"
    "korvel_desktop_module_begin:\n"
    ".incbin \"" KORVEL_DESKTOP_MODULE "\"\n"
    ".globl korvel_desktop_module_end\n"
    ".hidden korvel_desktop_module_end\n"
    "korvel_desktop_module_end:\n"
    ".previous\n");
extern "C" const unsigned char korvel_desktop_module_begin[];
extern "C" const unsigned char korvel_desktop_module_end[];

namespace korvel::desktop {

namespace {

void unavailable(const std::string& why) {
  std::fprintf(stderr,
               "error: le mode barre des tâches ne peut pas démarrer : %s\n"
               "Il lui faut GTK 3, WebKitGTK 4.1 et libayatana-appindicator "
               "(sudo apt install libwebkit2gtk-4.1-0 libayatana-appindicator3-1). "
               "Lance « korvel serve » pour utiliser Korvel sans fenêtre.\n",
               why.c_str());
}

}  // namespace

int cmdTray(const std::vector<std::string>& args) {
  const int fd = memfd_create("korvel-desktop", MFD_CLOEXEC);
  if (fd < 0) {
    unavailable(std::string("fichier en mémoire : ") + std::strerror(errno));
    return 1;
  }
  const unsigned char* p = korvel_desktop_module_begin;
  while (p < korvel_desktop_module_end) {
    const ssize_t n = ::write(fd, p, size_t(korvel_desktop_module_end - p));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      unavailable(std::string("fichier en mémoire : ") + std::strerror(errno));
      ::close(fd);
      return 1;
    }
    p += n;
  }
  // Never unloaded: GTK and GLib cannot be, and the process ends with the tray.
  const std::string path = "/proc/self/fd/" + std::to_string(fd);
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  ::close(fd);
  if (!module) {
    const char* err = dlerror();
    unavailable(err ? err : "module illisible");
    return 1;
  }
  using Entry = int (*)(int, const char* const*);
  auto entry = reinterpret_cast<Entry>(dlsym(module, "korvel_tray_main"));
  if (!entry) {
    unavailable("point d'entrée absent du module");
    return 1;
  }
  std::vector<const char*> argv;
  for (const auto& a : args) argv.push_back(a.c_str());
  argv.push_back(nullptr);
  return entry(int(args.size()), argv.data());
}

}  // namespace korvel::desktop
