#pragma once
// Stand-ins for desktop programs (zenity, kdialog, xdg-open): small shell
// scripts that record how they were called and act as a file tells them.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace korvel::testing {

// Writes an executable script dir/name that records its pid in name.pid and
// each argument on its own line in name.args ($# first), then runs body.
std::filesystem::path WriteStub(const TempDir& dir, std::string_view name, std::string_view body);

// The recorded arguments of a stub (without the count line); empty when it never ran.
std::vector<std::string> StubArgs(const TempDir& dir, std::string_view name);

// Polls until path exists; false after about five seconds.
bool WaitForFile(const std::filesystem::path& path);

}  // namespace korvel::testing
