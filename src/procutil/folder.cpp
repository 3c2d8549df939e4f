/*
 * Reaches the desktop by running its own helper programs. BrowseFolder needs a display, takes the
 * first picker found, waits for it and turns its exit status and output into a path, an empty
 * string or an error. OpenFolder only launches the opener and returns, so what happens later goes
 * unreported.
 */
#include "procutil/folder.hpp"

#include <cstdlib>
#include <filesystem>
#include <string_view>
#include <vector>

#include "procutil/process.hpp"

namespace korvel::procutil {

namespace {

namespace fs = std::filesystem;

bool hasDisplay() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY"})
    if (const char* v = std::getenv(name); v && *v) return true;
  return false;
}

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\v\f";
  // A picker's "/srv/My Manga\n" becomes "/srv/My Manga"; text of white space alone becomes empty.
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

bool isDir(const std::string& p) {
  // The error_code overload reports false instead of throwing when the path can't be examined.
  std::error_code ec;
  return !p.empty() && fs::is_directory(p, ec);
}

}  // namespace

Result<std::string> BrowseFolder(const util::Context& ctx, const std::string& description,
                                 const std::string& initialPath) {
  if (!hasDisplay()) return Errorf("no display to show a folder picker on");

  std::string program;
  std::vector<std::string> args;
  // The start folder is passed on only when it is a directory; otherwise zenity gets no
  // --filename, and kdialog gets "." because its start folder is a positional argument.
  if (auto zenity = LookPath("zenity"); !zenity.empty()) {
    program = zenity;
    args = {"--file-selection", "--directory", "--title=" + description};
    // A trailing separator makes zenity open the folder itself, not its parent.
    if (isDir(initialPath)) args.push_back("--filename=" + initialPath + "/");
  } else if (auto kdialog = LookPath("kdialog"); !kdialog.empty()) {
    program = kdialog;
    args = {"--getexistingdirectory", isDir(initialPath) ? initialPath : std::string("."), "--title", description};
  } else {
    return Errorf("no folder picker (zenity or kdialog) is installed");
  }

  auto r = Run(ctx, program, args);
  if (!r) return Wrap(r.error(), "run {}", program);
  // Both pickers exit 1 when the owner closes or cancels the dialog.
  if (r->exit_code == 1) return std::string();
  // A picker killed by a signal comes back as 128 plus its number, 137 for SIGKILL, and so ends
  // here as an error.
  if (r->exit_code != 0) return Errorf("{} exited with status {}", program, r->exit_code);
  return trimSpace(r->output);
}

Result<void> OpenFolder(const std::string& path) {
  auto xdgOpen = LookPath("xdg-open");
  if (xdgOpen.empty()) return Errorf("xdg-open: executable file not found in $PATH");
  // Absolute, so the folder can never be read as an option of the opener.
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return Errorf("absolute path of {}: {}", path, ec.message());
  if (auto r = Start(xdgOpen, {abs.string()}); !r) return Wrap(r.error(), "open folder {}", path);
  return {};
}

}  // namespace korvel::procutil
