/*
 * Binary search by path: files must be sorted bytewise by path, and the result points into the
 * caller's array.
 */
#include "util/embedded.hpp"

#include <algorithm>

namespace korvel::util {

const EmbeddedFile* FindEmbedded(std::span<const EmbeddedFile> files, std::string_view path) {
  auto it = std::lower_bound(files.begin(), files.end(), path,
                             [](const EmbeddedFile& f, std::string_view p) { return f.path < p; });
  if (it == files.end() || it->path != path) return nullptr;
  return &*it;
}

}  // namespace korvel::util
