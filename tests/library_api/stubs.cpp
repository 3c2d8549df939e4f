/*
 * Builds the fake programs and reads back what they recorded. WriteStub puts a recording prologue
 * before the caller's body, and StubArgs parses the file that prologue leaves. The arguments go to
 * a temporary name and are then renamed, so a test that waits for name.args with WaitForFile finds
 * it complete. The pid file is written after that, so it needs a wait of its own.
 */
#include "stubs.hpp"

#include <chrono>
#include <sstream>
#include <thread>

namespace korvel::testing {

namespace fs = std::filesystem;

fs::path WriteStub(const TempDir& dir, std::string_view name, std::string_view body) {
  std::string n(name);
  // Tests may run it with a PATH that holds nothing but stubs.
  std::string script =
      "#!/bin/sh\n"
      "PATH=\"$PATH:/usr/bin:/bin\"\n"
      "here=$(dirname \"$0\")\n"
      "{ echo $#; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } > \"$here/" +
      n +
      ".args.tmp\"\n"
      "mv \"$here/" +
      n + ".args.tmp\" \"$here/" + n +
      ".args\"\n"
      "echo $$ > \"$here/" +
      n + ".pid\"\n" + std::string(body) + "\n";
  auto p = dir.Write(n, script);
  fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  return p;
}

std::vector<std::string> StubArgs(const TempDir& dir, std::string_view name) {
  std::istringstream in(ReadFile(dir / (std::string(name) + ".args")));
  std::vector<std::string> out;
  std::string line;
  // The first line is the argument count. Without it the stub has not recorded a call.
  if (!std::getline(in, line)) return out;
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

bool WaitForFile(const fs::path& path) {
  for (int i = 0; i < 100; ++i) {
    if (fs::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // One last look, for a file that appeared during the final sleep.
  return fs::exists(path);
}

}  // namespace korvel::testing
