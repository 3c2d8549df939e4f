#pragma once
// Library paths: folder names made from titles, and stored relative paths
// turned into file paths without ever leaving the library root.
#include <functional>
#include <string>
#include <string_view>

#include "storage/open_file.hpp"
#include "util/result.hpp"

namespace korvel::storage {

// A folder name that is safe on every file system we care about (Windows
// included): forbidden characters become "-", no leading/trailing spaces or
// dots, at most 120 code points, reserved device names get a "_", never empty.
std::string SanitizeFilename(std::string_view name);

// base when exists(base) is false, else the first of base-2, base-3, … that is free.
std::string UniqueDirName(std::string_view base, const std::function<bool(const std::string&)>& exists);

// Lexical clean of a "/"-separated path: no ".", no "..", no doubled or
// trailing separators ("" becomes ".").
std::string CleanPath(std::string_view path);

inline constexpr std::string_view kErrOutsideRoot = "path escapes storage root";

class Storage {
 public:
  // Makes root absolute and clean.
  static Result<Storage> New(std::string_view root);

  // The absolute path of a stored relative path ("/"-separated), or an
  // ErrorKind::OutsideRoot error when it is absolute or leads out of Root.
  // Never touches the disk.
  Result<std::string> Resolve(std::string_view relPath) const;

  // Whether the file behind an open descriptor lies inside Root once every
  // link is resolved (Root itself may be a link). Links that stay inside are
  // fine; one that leads out is not, whatever its own name says.
  bool Contains(int fd) const;

  // Opens a stored relative path for reading: a regular file (never blocking
  // on a FIFO or a device) whose real path is inside Root. OutsideRoot when
  // it leads out, Invalid when it is not a regular file.
  Result<RegularFile> Open(std::string_view relPath) const;

  // Deletes a stored folder and what it holds, never through a link: a folder
  // that is itself a link loses the link only, and one whose real parent is
  // out of Root (a series folder replaced by a link) is refused with
  // OutsideRoot. Root itself is never deleted. A folder already gone is fine.
  Result<void> RemoveDir(std::string_view relPath) const;

  std::string Root;  // absolute, clean, no trailing separator (except "/")
};

}  // namespace korvel::storage
