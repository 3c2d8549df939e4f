#pragma once
// The release archive: a .tar.gz holding the korvel executable. Only that one
// member is taken out, to a file name we choose; the names inside the archive
// never become paths.
#include <string>

#include "util/result.hpp"

namespace korvel::update {

// Largest executable taken from an archive.
inline constexpr unsigned long long kMaxExecutable = 1ull << 30;

// Writes the regular-file member named "korvel" (or "./korvel") of the
// gzip-compressed tar archive at archive to dest (which must not exist yet),
// executable by its owner, flushed to disk. Errors name what is wrong with
// the archive.
Result<void> ExtractExecutable(const std::string& archive, const std::string& dest);

// The same, reading the archive's bytes already in memory (tests, fuzzing):
// the member's bytes.
Result<std::string> ExecutableFromArchive(std::string_view gzipBytes);

}  // namespace korvel::update
