#pragma once
#include <cstdint>
#include <span>
#include <string_view>

namespace korvel::util {

// One file compiled into the binary by the korvel_embed CMake step.
struct EmbeddedFile {
  std::string_view path;  // relative to the embedded folder, "/" separated
  std::string_view data;
  int64_t mtime;  // seconds since the epoch, UTC
};

// Looks a path up in a sorted file list; nullptr when absent.
const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path);

}  // namespace korvel::util
