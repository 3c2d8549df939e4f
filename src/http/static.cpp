/*
 * Turns a request plus either bytes in memory or a file on disk into a response that honours the
 * caching, precondition and range headers. ServeContent and ServeFile both settle the Content-Type
 * first, then go through prepare, which either finishes the response itself (304, 412, 416) or
 * hands back the byte range to send. ServeFile gets its descriptor from a small mutex-guarded
 * table shared by all threads, or opens and stores a new one, and leaves the rest to
 * ServeOpenFile. The caller's base response flows through by move, so its own headers survive,
 * except those describing a body that is not sent.
 */
#include "http/static.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

#include "storage/open_file.hpp"
#include "storage/storage.hpp"
#include "util/text.hpp"

namespace korvel::http {

namespace {

// An extension, leading dot included, and the Content-Type sent for it.
struct TypeEntry {
  std::string_view ext, type;
};
// Scanned from the top by ContentTypeFor, so the order carries no meaning as long as no extension
// appears twice. A new entry needs its dot, since the lookup compares from the dot onwards.
constexpr TypeEntry kTypes[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/x-icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".jxl", "image/jxl"},
    {".map", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
    {".cbz", "application/vnd.comicbook+zip"},
    {".db", "application/octet-stream"},
};

// The few signatures worth recognising for files stored without an extension.
std::string_view sniff(std::string_view head) {
  // substr clamps to the length of head, so a head shorter than the signature simply compares
  // unequal.
  auto starts = [&](std::string_view sig) { return head.substr(0, sig.size()) == sig; };
  if (starts("\xFF\xD8\xFF")) return "image/jpeg";
  if (starts("\x89PNG\r\n\x1A\n")) return "image/png";
  if (starts("GIF87a") || starts("GIF89a")) return "image/gif";
  // Bytes 4 to 7 hold the RIFF chunk size and are skipped. The length test must come first,
  // because substr(8, 4) throws on a head shorter than 8 bytes.
  if (head.size() >= 12 && starts("RIFF") && head.substr(8, 4) == "WEBP") return "image/webp";
  if (starts("BM")) return "image/bmp";
  // The lengths are explicit because both signatures contain a NUL; built from a plain literal,
  // the views would end at it and "MM" alone would match.
  if (starts(std::string_view("II*\0", 4)) || starts(std::string_view("MM\0*", 4))) return "image/tiff";
  if (starts("%PDF-")) return "application/pdf";
  // Text means no control bytes other than tab to carriage return (0x09 to 0x0D) and escape
  // (0x1B). Bytes from 0x80 up pass, so UTF-8 counts as text. An empty head is not text and falls
  // through to octet-stream.
  bool text = !head.empty();
  for (unsigned char c : head)
    if (c < 0x09 || (c > 0x0D && c < 0x20 && c != 0x1B)) text = false;
  if (text) return "text/plain; charset=utf-8";
  return "application/octet-stream";
}

// Outcome of one conditional header. None means it is absent or cannot be applied, which lets
// prepare fall back to the next header; True means the stated condition holds, False that it does
// not.
enum class Cond { None, True, False };

// Opaque tags of an If-Match / If-None-Match list; "*" stays as is.
std::vector<std::string_view> etagList(std::string_view v) {
  // The tags are views into v, so they stay valid only as long as the header value does.
  std::vector<std::string_view> out;
  while (!v.empty()) {
    v = util::TrimSpace(v);
    if (v.empty()) break;
    if (v.front() == ',') {
      v.remove_prefix(1);
      continue;
    }
    if (v.front() == '*') {
      out.push_back("*");
      v.remove_prefix(1);
      continue;
    }
    bool weak = v.starts_with("W/");
    std::string_view rest = weak ? v.substr(2) : v;
    // Tags collected before the malformed spot are still returned.
    if (rest.empty() || rest.front() != '"') break;  // malformed: stop like a strict parser
    // Looking for the closing quote, not the next comma, keeps a comma inside a tag intact.
    auto end = rest.find('"', 1);
    if (end == std::string_view::npos) break;
    // The W/ prefix stays on the tag so callers can tell weak from strong. For W/"ab", rest is
    // "ab" with its quotes, end is 3, and the slice is 2 + 3 + 1 = 6 characters.
    out.push_back(v.substr(0, (weak ? 2 : 0) + end + 1));
    v = rest.substr(end + 1);
  }
  return out;
}

// Drops the weak marker, so that W/"a" and "a" compare equal in checkIfNoneMatch.
std::string_view opaque(std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; }

// Strong comparison: a weak tag on either side never matches. A header that is present but yields
// no matching tag gives False, which prepare answers with 412.
Cond checkIfMatch(const Request& r, std::string_view etag) {
  auto im = r.headers.Get("If-Match");
  if (im.empty()) return Cond::None;
  for (auto t : etagList(im)) {
    if (t == "*") return Cond::True;
    if (!t.starts_with("W/") && !etag.empty() && !etag.starts_with("W/") && t == etag) return Cond::True;
  }
  return Cond::False;
}

Cond checkIfUnmodifiedSince(const Request& r, int64_t mtime) {
  auto v = r.headers.Get("If-Unmodified-Since");
  if (v.empty() || mtime <= 0) return Cond::None;
  auto t = ParseHTTPDate(v);
  // An unreadable date is treated as if the header were absent.
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::True : Cond::False;
}

// Weak comparison, enough for deciding whether a cached copy is still usable. False means that a
// tag matched.
Cond checkIfNoneMatch(const Request& r, std::string_view etag) {
  auto v = r.headers.Get("If-None-Match");
  if (v.empty()) return Cond::None;
  for (auto t : etagList(v)) {
    if (t == "*") return Cond::False;
    if (!etag.empty() && opaque(t) == opaque(etag)) return Cond::False;
  }
  return Cond::True;
}

// False means the file is not newer than the client's copy. Equal times count as unchanged, and
// both sides are whole seconds.
Cond checkIfModifiedSince(const Request& r, int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto v = r.headers.Get("If-Modified-Since");
  if (v.empty() || mtime <= 0) return Cond::None;
  auto t = ParseHTTPDate(v);
  if (!t) return Cond::None;
  return mtime <= *t ? Cond::False : Cond::True;
}

// Decides whether a Range header may be used. The value is a tag if it starts with a quote or W/,
// otherwise a date, which must equal mtime exactly: a file older than the date is also a different
// file from the one the client has part of.
Cond checkIfRange(const Request& r, std::string_view etag, int64_t mtime) {
  if (r.method != "GET" && r.method != "HEAD") return Cond::None;
  auto v = util::TrimSpace(r.headers.Get("If-Range"));
  if (v.empty()) return Cond::None;
  if (v.front() == '"' || v.starts_with("W/")) {
    // Strong comparison only.
    return (!etag.empty() && !etag.starts_with("W/") && v == etag) ? Cond::True : Cond::False;
  }
  if (mtime <= 0) return Cond::False;
  auto t = ParseHTTPDate(v);
  return (t && *t == mtime) ? Cond::True : Cond::False;
}

// A span already clamped to the file: length is at least 1 when parseRange made it, and start +
// length never exceeds the size.
struct Range {
  uint64_t start, length;
};
// Ok with an empty list means no range was asked for. Invalid is a syntax error, NoOverlap a
// well-formed header with no part inside the file.
enum class RangeResult { Ok, Invalid, NoOverlap };

// Parses a Range header against a file of size bytes. With size 1000, "bytes=0-499" gives {0,
// 500}, "bytes=900-" gives {900, 100} and "bytes=-300" gives {700, 300}.
RangeResult parseRange(std::string_view s, uint64_t size, std::vector<Range>& out) {
  if (s.empty()) return RangeResult::Ok;
  constexpr std::string_view kPrefix = "bytes=";
  if (!s.starts_with(kPrefix)) return RangeResult::Invalid;
  s.remove_prefix(kPrefix.size());
  bool noOverlap = false;
  auto parseNum = [](std::string_view v, uint64_t& n) {
    // 19 digits always fit in 64 bits unsigned, so the multiplication below cannot overflow.
    if (v.empty() || v.size() > 19) return false;
    n = 0;
    for (char c : v) {
      if (c < '0' || c > '9') return false;
      n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return true;
  };
  while (true) {
    auto comma = s.find(',');
    std::string_view ra = util::TrimSpace(s.substr(0, comma));
    // Empty items, as in "0-1,,4-5", are skipped.
    if (!ra.empty()) {
      auto dash = ra.find('-');
      if (dash == std::string_view::npos) return RangeResult::Invalid;
      auto a = util::TrimSpace(ra.substr(0, dash)), b = util::TrimSpace(ra.substr(dash + 1));
      Range r{};
      if (a.empty()) {
        // Suffix: the last N bytes.
        uint64_t n;
        if (b.empty() || !parseNum(b, n)) return RangeResult::Invalid;
        if (n == 0) {
          noOverlap = true;
        } else {
          // A suffix longer than the file means the whole file. For an empty file this leaves n at
          // 0, which counts as no overlap.
          if (n > size) n = size;
          r = {size - n, n};
          if (n > 0)
            out.push_back(r);
          else
            noOverlap = true;
        }
      } else {
        uint64_t i;
        if (!parseNum(a, i)) return RangeResult::Invalid;
        // This also catches an empty file, so size - 1 below cannot wrap around.
        if (i >= size) {
          noOverlap = true;
        } else {
          uint64_t end = size - 1;
          if (!b.empty()) {
            uint64_t j;
            if (!parseNum(b, j) || i > j) return RangeResult::Invalid;
            // An end past the file is cut to the last byte; an omitted end means the last byte
            // too.
            if (j < end) end = j;
          }
          // Both ends are inclusive, hence the + 1.
          out.push_back({i, end - i + 1});
        }
      }
    }
    if (comma == std::string_view::npos) break;
    s.remove_prefix(comma + 1);
  }
  // Parts outside the file are dropped as long as one part fits: "bytes=0-9,5000-" on 1000 bytes
  // leaves just {0, 10}.
  if (noOverlap && out.empty()) return RangeResult::NoOverlap;
  return RangeResult::Ok;
}

// Builds a short text error while keeping the caller's other headers. Validators and the coding
// are left out because they belong to the file, not to the error text.
Response plainError(Response base, int status, std::string_view text) {
  Response res = Response::Text(status, text);
  // Keep what the caller chose except what describes the body.
  for (auto& [k, v] : base.headers.All())
    if (!util::EqualFold(k, "Content-Type") && !util::EqualFold(k, "Content-Length") &&
        !util::EqualFold(k, "Last-Modified") && !util::EqualFold(k, "ETag") &&
        !util::EqualFold(k, "Content-Encoding"))
      res.headers.Add(k, v);
  return res;
}

// The shared part of ServeContent and ServeFile: fills res for `size` bytes,
// returning the byte range to send; nullopt when the response carries no body.
std::optional<Range> prepare(const Request& r, Response& res, uint64_t size, int64_t mtime, std::string_view etag,
                             bool& handled) {
  // handled tells the caller that res is complete and must be returned without attaching a body.
  // The order below matters: preconditions first, then cache validation, and ranges only for a
  // response that will carry content.
  handled = false;
  // An mtime of zero or less means the time is unknown: no Last-Modified is sent and the date
  // conditions are not applied, except that a date in If-Range then fails.
  if (mtime > 0) res.headers.Set("Last-Modified", FormatHTTPDate(mtime));
  if (!etag.empty()) res.headers.Set("ETag", etag);

  Cond ch = checkIfMatch(r, etag);
  // The date is consulted only when If-Match is absent; a tag that matched or failed has the last
  // word.
  if (ch == Cond::None) ch = checkIfUnmodifiedSince(r, mtime);
  if (ch == Cond::False) {
    res.status = 412;
    res.headers.Del("Content-Encoding");  // no body, so nothing coded
    handled = true;
    return std::nullopt;
  }
  bool notModified = false;
  switch (checkIfNoneMatch(r, etag)) {
    case Cond::False:
      // A matching tag means "use your copy" for a read, but a failed precondition for any other
      // method.
      if (r.method == "GET" || r.method == "HEAD") {
        notModified = true;
      } else {
        res.status = 412;
        res.headers.Del("Content-Encoding");
        handled = true;
        return std::nullopt;
      }
      break;
    case Cond::None:
      notModified = checkIfModifiedSince(r, mtime) == Cond::False;
      break;
    // A tag list without a match proves the copy stale, so If-Modified-Since is not looked at.
    case Cond::True:
      break;
  }
  if (notModified) {
    res.status = 304;
    res.headers.Del("Content-Type");
    res.headers.Del("Content-Length");
    res.headers.Del("Content-Encoding");
    // The tag is the stronger validator, so the date is sent only when there is no tag.
    if (!etag.empty()) res.headers.Del("Last-Modified");
    handled = true;
    return std::nullopt;
  }

  std::string_view rangeHeader = r.headers.Get("Range");
  // The client's partial copy is of another version, so its range is ignored and the whole file is
  // sent.
  if (!rangeHeader.empty() && checkIfRange(r, etag, mtime) == Cond::False) rangeHeader = {};
  std::vector<Range> ranges;
  switch (parseRange(rangeHeader, size, ranges)) {
    case RangeResult::NoOverlap: {
      Response e = plainError(std::move(res), 416, "invalid range: failed to overlap");
      e.headers.Set("Content-Range", fmt::format("bytes */{}", size));
      res = std::move(e);
      handled = true;
      return std::nullopt;
    }
    case RangeResult::Invalid:
      res = plainError(std::move(res), 416, "invalid range");
      handled = true;
      return std::nullopt;
    case RangeResult::Ok:
      break;
  }
  uint64_t sum = 0;
  for (auto& rg : ranges) sum += rg.length;
  // One range is answered as such; several, or ranges asking more than the
  // whole file, get the whole file (allowed, and simpler for clients).
  Range send{0, size};
  res.status = 200;
  if (ranges.size() == 1 && sum <= size) {
    send = ranges.front();
    res.status = 206;
    // The last position is inclusive: {700, 300} of 1000 becomes "bytes 700-999/1000".
    res.headers.Set("Content-Range", fmt::format("bytes {}-{}/{}", send.start, send.start + send.length - 1, size));
  }
  res.headers.Set("Accept-Ranges", "bytes");
  return send;
}

}  // namespace

// Returns an empty view when the type is unknown, which callers take as the cue to sniff the
// content. Only the last extension counts, in any letter case.
std::string_view ContentTypeFor(std::string_view name) {
  auto slash = name.rfind('/');
  auto dot = name.rfind('.');
  // A dot before the last slash belongs to a directory, so "dir.x/readme" has no extension.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
  std::string_view ext = name.substr(dot);
  for (auto& t : kTypes)
    if (util::EqualFold(t.ext, ext)) return t.type;
  return {};
}

// Only the etag argument takes part in the conditions; an ETag already in base is sent but not
// compared, unlike in ServeOpenFile.
Response ServeContent(const Request& r, Response base, std::string_view name, std::string_view data, int64_t mtime,
                      std::string_view etag) {
  Response res = std::move(base);
  if (!res.headers.Has("Content-Type")) {
    auto ct = ContentTypeFor(name);
    res.headers.Set("Content-Type", ct.empty() ? sniff(data.substr(0, 512)) : ct);
  }
  bool handled;
  auto send = prepare(r, res, data.size(), mtime, etag, handled);
  if (handled || !send) return res;
  res.static_body = data.substr(send->start, send->length);
  return res;
}

namespace {

// Descriptors of recently served files. A reader fetches the same few pages
// again and again (preloads, zoom, a second device): a hit costs one stat of
// the path instead of open, fstat and close. An entry is used only while the
// path still names the same file, unchanged (device, inode, size, time).
class OpenFiles {
 public:
  // confined: only entries checked to be inside a library root.
  std::shared_ptr<FileHandle> Find(const std::string& path, const struct stat& now, bool confined) {
    std::lock_guard l(mu_);
    for (auto& e : entries_)
      if (e.path == path && (e.confined || !confined)) {
        if (same(e.st, now)) return e.handle;
        // Removes the stale entry by overwriting it with the last one, since order is irrelevant.
        // The break is required: after pop_back, e may refer to a removed element and the loop's
        // end is out of date.
        e = entries_.back();
        entries_.pop_back();
        break;
      }
    return nullptr;
  }
  void Put(const std::string& path, const struct stat& st, std::shared_ptr<FileHandle> h, bool confined) {
    std::lock_guard l(mu_);
    // Replacing in place keeps one entry per path. It is also how an entry stored unconfined gets
    // upgraded once the file has been checked, because Find passes over it for a confined request.
    for (auto& e : entries_)
      if (e.path == path) {
        e = Entry{path, st, std::move(h), confined};
        return;
      }
    if (entries_.size() >= kSize) {
      // When full, slots are overwritten in turn, regardless of use. Responses still holding the
      // old handle keep it through their shared_ptr.
      entries_[next_] = Entry{path, st, std::move(h), confined};
      next_ = (next_ + 1) % kSize;
      return;
    }
    entries_.push_back(Entry{path, st, std::move(h), confined});
  }

 private:
  static constexpr size_t kSize = 32;
  struct Entry {
    std::string path;
    struct stat st;
    std::shared_ptr<FileHandle> handle;
    bool confined = false;
  };
  // The change time is compared as well as the modification time, so a file rewritten at the same
  // size with its mtime set back is still noticed.
  static bool same(const struct stat& a, const struct stat& b) {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
           a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
           a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
  }
  std::mutex mu_;
  std::vector<Entry> entries_;
  // Next slot to overwrite; moves only while the table is full.
  size_t next_ = 0;
};

OpenFiles& openFiles() {
  static OpenFiles* files = new OpenFiles;  // never destroyed: handlers may run during exit
  return *files;
}

}  // namespace

// When inside is given, a file outside that storage gets the same 404 as a missing one, so the
// answer does not reveal that it exists.
Response ServeFile(const Request& r, const std::string& path, Response base, const storage::Storage* inside) {
  // Maps an errno to a response. It moves base away, so it may be called just once, and only to
  // return.
  auto fail = [&](int e) {
    if (e == EACCES || e == EPERM) return plainError(std::move(base), 403, "403 Forbidden");
    if (e == ENOENT || e == ENOTDIR || e == ENAMETOOLONG || e == ELOOP || e == EINVAL)
      return plainError(std::move(base), 404, "404 page not found");
    return plainError(std::move(base), 500, "500 Internal Server Error");
  };
  struct stat st {};
  // stat follows symbolic links, so the cached entry is compared with the link's current target.
  // This runs even on a hit, as it is what proves the entry current.
  if (::stat(path.c_str(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return plainError(std::move(base), 404, "404 page not found");
  const bool confined = inside != nullptr;
  std::shared_ptr<FileHandle> handle = openFiles().Find(path, st, confined);
  if (!handle) {
    // What was opened is what gets checked and described, even if the path
    // changed in between (a FIFO swapped in is refused without blocking).
    const int fd = storage::OpenRegularFd(AT_FDCWD, path.c_str(), storage::Links::Follow, st);
    // A failed open comes back as a negative errno.
    if (fd < 0) return fail(-fd);
    handle = std::make_shared<FileHandle>(fd);
    // Must come before Put: an entry stored as confined is later served without repeating this
    // check.
    if (inside && !inside->Contains(fd)) return plainError(std::move(base), 404, "404 page not found");
    openFiles().Put(path, st, handle, confined);
  }
  return ServeOpenFile(r, std::move(handle), st, path, std::move(base));
}

Response ServeOpenFile(const Request& r, std::shared_ptr<FileHandle> handle, const struct stat& st,
                       const std::string& name, Response base) {
  const int fd = handle->fd();
  Response res = std::move(base);
  if (!res.headers.Has("Content-Type")) {
    auto ct = ContentTypeFor(name);
    if (ct.empty()) {
      char head[512];
      // pread leaves the file offset alone, which matters because the same descriptor may be
      // serving other requests at the same time. A failed read gives an empty head and so
      // octet-stream.
      ssize_t n = ::pread(fd, head, sizeof head, 0);
      ct = sniff(std::string_view(head, n > 0 ? static_cast<size_t>(n) : 0));
    }
    res.headers.Set("Content-Type", ct);
  }
  bool handled;
  // Copied because prepare rewrites the headers this value comes from. A tag set by the caller in
  // base is thus the one the conditions are checked against.
  std::string etag(res.headers.Get("ETag"));
  auto send = prepare(r, res, static_cast<uint64_t>(st.st_size), st.st_mtime, etag, handled);
  if (handled || !send) return res;
  // The body takes over the handle, keeping the descriptor alive while the response exists even if
  // the table drops its entry.
  res.file = FileBody{name, send->start, send->length, std::move(handle), nullptr};
  return res;
}

// Names come from fixed tables rather than strftime, so the locale cannot change them. Zero gives
// "Thu, 01 Jan 1970 00:00:00 GMT".
std::string FormatHTTPDate(int64_t unix_seconds) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  gmtime_r(&t, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::optional<int64_t> ParseHTTPDate(std::string_view s) {
  std::string str(util::TrimSpace(s));
  // IMF-fixdate, then the two obsolete forms.
  static constexpr const char* kFormats[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                             "%a %b %e %H:%M:%S %Y"};
  for (const char* f : kFormats) {
    // Fresh for each format, since a failed strptime may leave fields half filled.
    struct tm tm {};
    const char* end = strptime(str.c_str(), f, &tm);
    // The whole string must be consumed, so trailing text makes a format fail. timegm reads the
    // fields as UTC; mktime would shift them by the local time zone.
    if (end && *end == '\0') return static_cast<int64_t>(timegm(&tm));
  }
  return std::nullopt;
}

std::string ContentETag(std::string_view data) {
  // FNV-1a 64: stable across runs, enough to tell two builds of a file apart.
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : data) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  // The quotes are part of the tag: etagList and the strong comparisons expect them. Without a W/
  // prefix it is a strong tag, usable for If-Match and If-Range.
  return fmt::format("\"{:016x}\"", h);
}

}  // namespace korvel::http
