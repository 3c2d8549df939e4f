#pragma once
// Free space of the volume that holds a folder.
#include <cstdint>
#include <string>

#include "util/result.hpp"

namespace korvel::diskspace {

// Bytes the calling user may still write on the volume holding path (quotas
// and the blocks reserved to the administrator are not counted as free), or
// the system's error.
Result<uint64_t> FreeBytes(const std::string& path);

}  // namespace korvel::diskspace
