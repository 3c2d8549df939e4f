/*
 * Finds Suwayomi's server.conf from the environment and turns off its browser and tray settings in
 * place. The file is written only when a replacement changed its text, so a second run over the
 * same file returns false.
 */
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include <re2/re2.h>

#include "source/suwayomi_client.hpp"

namespace korvel::source {

namespace {

// A variable set to nothing counts as unset, so an empty XDG_DATA_HOME falls through to HOME.
const char* env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

// Matches a "server.<key> = true" line, keeping what precedes "true".
std::string settingLine(std::string_view key) {
  // The closing \b leaves a longer word such as "trueish" alone.
  return "(?m)^(\\s*server\\." + RE2::QuoteMeta(key) + "\\s*=\\s*)true\\b";
}

}  // namespace

std::string SuwayomiConfigPath() {
  if (const char* xdg = env("XDG_DATA_HOME")) return std::string(xdg) + "/Tachidesk/server.conf";
  if (const char* home = env("HOME")) return std::string(home) + "/.local/share/Tachidesk/server.conf";
  return "";
}

Result<bool> HideSuwayomiUI(const std::string& path) {
  if (path.empty()) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    // Kept at once, as later calls may overwrite errno; a missing file gets its own kind so
    // callers can tell it from a real failure.
    int err = errno;
    return MakeError(err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other, "read {}: {}", path, std::strerror(err));
  }
  std::ostringstream buf;
  buf << in.rdbuf();
  if (in.bad()) return Errorf("read {}: {}", path, std::strerror(errno));
  const std::string original = buf.str();
  std::string text = original;
  for (std::string_view key : {"initialOpenInBrowserEnabled", "systemTrayEnabled"}) {
    RE2 re(settingLine(key));
    RE2::GlobalReplace(&text, re, "\\1false");
  }
  if (text == original) return false;

  struct stat st {};
  mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0644;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) return Errorf("write {}: {}", path, std::strerror(errno));
  out << text;
  // Buffered text may fail only when flushed, so the stream is closed before the last check.
  out.close();
  if (!out) return Errorf("write {}: {}", path, std::strerror(errno));
  ::chmod(path.c_str(), mode);
  return true;
}

}  // namespace korvel::source
