// Stored paths come from the database and, through it, from archive entry
// names and remote titles: Resolve must never answer a path outside the root,
// and SanitizeFilename must always give a usable folder name.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "storage/storage.hpp"

using korvel::storage::SanitizeFilename;
using korvel::storage::Storage;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  static const Storage s = *Storage::New("/srv/lib");
  if (auto r = s.Resolve(in)) {
    const std::string& p = *r;
    if (!p.starts_with("/srv/lib/") || p.size() <= 9) std::abort();
    // No element of the answer may climb.
    for (size_t i = 0; i < p.size();) {
      size_t j = p.find('/', i);
      if (j == std::string::npos) j = p.size();
      std::string_view part(p.data() + i, j - i);
      if (part == ".." || part == ".") std::abort();
      i = j + 1;
    }
  }

  std::string name = SanitizeFilename(in);
  if (name.empty()) std::abort();
  for (unsigned char c : name)
    if (c < 0x20 || std::string_view("<>:\"/\\|?*").find(static_cast<char>(c)) != std::string_view::npos) std::abort();
  if (name.front() == ' ' || name.front() == '.' || name.back() == ' ' || name.back() == '.') std::abort();
  size_t codePoints = 0;
  for (unsigned char c : name) codePoints += (c & 0xc0) != 0x80;
  if (codePoints > 121) std::abort();  // 120 plus a possible "_"
  return 0;
}
