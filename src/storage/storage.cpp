/*
 * Keeps file access inside one root folder and turns free text into usable file names. Resolve
 * checks a relative path as text only; Open and RemoveDir start from its result and check again
 * with links resolved, because a link inside the root can lead out of it. Names are cut by code
 * point, through decode and encode, so a cut never splits a character.
 */
#include "storage/storage.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <array>
#include <filesystem>
#include <system_error>
#include <vector>

namespace korvel::storage {

namespace {

constexpr size_t kMaxNameCodePoints = 120;

constexpr std::array<std::string_view, 22> kWindowsReservedNames = {
    "CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4", "COM5", "COM6", "COM7",
    "COM8", "COM9", "LPT1", "LPT2", "LPT3", "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};

// Bytes from 0x80 up pass, so replacing byte by byte leaves UTF-8 sequences whole.
bool isInvalidFilenameChar(unsigned char c) {
  switch (c) {
    case '<':
    case '>':
    case ':':
    case '"':
    case '/':
    case '\\':
    case '|':
    case '?':
    case '*':
      return true;
    default:
      return c < 0x20;
  }
}

// Decodes one UTF-8 sequence at s[i]; an invalid byte reads as U+FFFD of length 1.
char32_t decode(std::string_view s, size_t i, size_t& len) {
  // No bounds check: i must be inside s, and the size test below comes before any later byte is
  // read.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  len = 1;
  if (c < 0x80) return c;
  size_t n = c >= 0xf0 && c < 0xf5 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 && c < 0xe0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xfffd;
  // Strips the length bits from the lead byte. For C3 A9, 0xC3 & 0x1F is 3, and 3 << 6 | 0x29 is
  // 0xE9.
  char32_t cp = c & (0xff >> (n + 1));
  for (size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (b(k) & 0x3f);
  }
  // Refuses overlong forms, surrogates and values past U+10FFFF.
  if ((n == 3 && (cp < 0x800 || (cp >= 0xd800 && cp <= 0xdfff))) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)))
    return 0xfffd;
  // Set only after the checks, so a bad sequence advances the caller by one byte and decoding
  // picks up again at the next.
  len = n;
  return cp;
}

// The inverse of decode: 0xE9 becomes C3 A9. An invalid byte that decode read as U+FFFD is written
// as that character's three bytes.
void encode(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Unicode white space (the White_Space property).
bool isSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Returns a view into s, valid only as long as the caller's text.
std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    size_t len;
    char32_t cp = decode(s, start, len);
    if (!isSpace(cp)) break;
    start += len;
  }
  s.remove_prefix(start);
  // Walk forward remembering where the last non-space ends.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    char32_t cp = decode(s, i, len);
    i += len;
    if (!isSpace(cp)) end = i;
  }
  return s.substr(0, end);
}

// Names made only of dots, such as "..", end up empty here, and SanitizeFilename then calls them
// "untitled".
std::string_view trimSpacesAndDots(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '.')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '.')) s.remove_suffix(1);
  return s;
}

Error outsideRoot() { return Error{ErrorKind::OutsideRoot, std::string(kErrOutsideRoot)}; }

// The path with every link resolved; empty when it cannot be resolved.
std::string realPath(const std::string& path) {
  char buf[PATH_MAX];
  if (!::realpath(path.c_str(), buf)) return {};
  return buf;
}

// An empty path means resolving failed and counts as outside. The added slash keeps /library from
// passing as part of /lib.
bool within(const std::string& real, const std::string& realRoot) {
  if (real.empty() || realRoot.empty()) return false;
  if (real == realRoot) return true;
  const std::string prefix = realRoot == "/" ? "/" : realRoot + "/";
  return real.starts_with(prefix);
}

// The real path of what a descriptor names. Linux tells it in one call through
// /proc; elsewhere (or without /proc) the path is resolved again and must
// still name the very file that was opened.
std::string descriptorPath(int fd, const std::string& shownPath) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
  // readlink adds no terminator, so the length is passed on. A pipe or socket has link text that
  // does not start with a slash.
  if (n > 0 && buf[0] == '/') return std::string(buf, size_t(n));
  if (shownPath.empty()) return {};
  std::string real = realPath(shownPath);
  struct stat a {
  }, b{};
  if (real.empty() || ::fstat(fd, &a) != 0 || ::stat(real.c_str(), &b) != 0) return {};
  // Device and inode together identify a file; a difference means the name now leads to another
  // one.
  if (a.st_dev != b.st_dev || a.st_ino != b.st_ino) return {};
  return real;
}

}  // namespace

// Order matters: "a/b?. " is trimmed to "a/b?.", becomes "a-b-." and then "a-b-". The cut may
// expose new spaces or dots, so it trims again, and reserved names are tested on the final text.
std::string SanitizeFilename(std::string_view name) {
  std::string s(trimSpace(name));
  for (char& c : s)
    if (isInvalidFilenameChar(static_cast<unsigned char>(c))) c = '-';
  s = std::string(trimSpacesAndDots(s));
  if (s.empty()) s = "untitled";

  std::vector<char32_t> cps;
  for (size_t i = 0; i < s.size();) {
    size_t len;
    cps.push_back(decode(s, i, len));
    i += len;
  }
  if (cps.size() > kMaxNameCodePoints) {
    std::string cut;
    for (size_t i = 0; i < kMaxNameCodePoints; ++i) encode(cut, cps[i]);
    s = std::string(trimSpacesAndDots(cut));  // never empty: the first character is neither
  }

  std::string upper = s;
  std::transform(upper.begin(), upper.end(), upper.begin(),
                 [](unsigned char c) { return c >= 'a' && c <= 'z' ? char(c - 32) : char(c); });
  // The whole name has to match, in any case: "con" becomes "con_".
  if (std::find(kWindowsReservedNames.begin(), kWindowsReservedNames.end(), upper) != kWindowsReservedNames.end())
    s += "_";
  return s;
}

// For "Foo" it tries "Foo", "Foo-2", "Foo-3" and so on. Nothing is reserved: the name is free only
// as of the last call to exists.
std::string UniqueDirName(std::string_view base, const std::function<bool(const std::string&)>& exists) {
  std::string name(base);
  for (int n = 2; exists(name); ++n) name = std::string(base) + "-" + std::to_string(n);
  return name;
}

// Works on the text alone, without looking at the disk or at links: "a//b/./../c" becomes "a/c"
// and "/../x" becomes "/x".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A kept ".." is not cancelled by the next one, so "../.." stays as it is.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb; a rooted one stops at "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

// The current directory is applied once, here, so changing it later does not move Root. Root may
// still contain links, which is why the checks below resolve it.
Result<Storage> Storage::New(std::string_view root) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(root), ec);
  if (ec) return Errorf("absolute path of {}: {}", root, ec.message());
  Storage s;
  s.Root = CleanPath(abs.string());
  return s;
}

Result<std::string> Storage::Resolve(std::string_view relPath) const {
  if (!relPath.empty() && relPath.front() == '/') return outsideRoot();
  std::string rel = CleanPath(relPath);
  // Cleaning has moved any climb to the front, so "a/../../x" arrives as "../x". Empty text
  // arrives as "." and is refused like the root itself.
  if (rel == "." || rel == ".." || rel.starts_with("../")) return outsideRoot();
  std::string full = CleanPath(Root + "/" + rel);
  std::string prefix = Root == "/" ? "/" : Root + "/";
  if (full != Root && !full.starts_with(prefix)) return outsideRoot();
  return full;
}

// Without a path to fall back on, a descriptor that /proc cannot name counts as outside.
bool Storage::Contains(int fd) const { return within(descriptorPath(fd, {}), realPath(Root)); }

Result<RegularFile> Storage::Open(std::string_view relPath) const {
  const std::string path = TRY(Resolve(relPath));
  RegularFile f = TRY(OpenRegular(path));
  // Checked on the open descriptor, so swapping a link in after the check changes nothing. On
  // refusal f closes the file.
  if (!within(descriptorPath(f.Fd(), path), realPath(Root))) return outsideRoot();
  return f;
}

Result<void> Storage::RemoveDir(std::string_view relPath) const {
  const std::string path = TRY(Resolve(relPath));
  if (path == Root) return outsideRoot();
  const std::string realRoot = realPath(Root);
  if (realRoot.empty()) return Errorf("resolve {}: {}", Root, std::strerror(errno));
  const auto slash = path.rfind('/');
  // For /lib/x/y the parent is /lib/x and the name y; for /x the parent is "/" itself.
  const std::string parent = slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = path.substr(slash + 1);
  // Every folder above the one deleted is resolved; the deletion then goes
  // through that real path, so a link swapped in above cannot redirect it.
  const std::string realParent = realPath(parent);
  if (realParent.empty()) {
    // errno is still the one realpath set, as nothing in between changes it.
    if (errno == ENOENT || errno == ENOTDIR) return {};  // nothing left to delete
    return Errorf("resolve {}: {}", parent, std::strerror(errno));
  }
  if (!within(realParent, realRoot)) return outsideRoot();
  const std::string target = (realParent == "/" ? "" : realParent) + "/" + name;
  if (target == realRoot) return outsideRoot();
  struct stat st {};
  // lstat looks at the entry itself, so a dangling link is found and removed too. A missing entry
  // counts as success, so the call can be repeated.
  if (::lstat(target.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};
    return Errorf("stat {}: {}", target, std::strerror(errno));
  }
  std::error_code ec;
  // remove_all deletes links as links, never what they point to.
  std::filesystem::remove_all(target, ec);
  if (ec) return Errorf("remove {}: {}", target, ec.message());
  return {};
}

}  // namespace korvel::storage
