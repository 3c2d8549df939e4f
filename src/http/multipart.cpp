/*
 * Parses a multipart/form-data body as a pull parser over one sliding buffer, whose unread bytes
 * are [begin_, end_). Boundary extracts the separator for the constructor, then NextPart moves
 * state_ from Start through Headers to Data, or to Done at the closing boundary. Read, SaveTo and
 * ReadString draw on chunk, which hands out views into the buffer and steps over the delimiter
 * when the part ends. Such a view holds only until the next call that may refill, because fill
 * shifts or replaces the buffer. SaveFormFile ties these together for a single upload.
 */
#include "http/multipart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/text.hpp"

namespace korvel::http {

namespace {

// The buffer starts small (most forms are) and grows while data keeps filling it.
constexpr size_t kInitialBuffer = 16 << 10;
// Must stay above kMaxHeaderBytes: readHeaders consumes nothing while it waits for the blank line,
// so its size check has to trip before the buffer is full.
constexpr size_t kMaxBuffer = 256 << 10;

Error invalid(std::string msg) { return Error{ErrorKind::Invalid, "multipart: " + std::move(msg)}; }

// Parameters of a header value like `form-data; name="a"; filename="b.cbz"`.
// Returns false when the syntax is broken.
bool parseParams(std::string_view v, std::string& type, std::vector<std::pair<std::string, std::string>>& params) {
  auto semi = v.find(';');
  type = std::string(util::TrimSpace(v.substr(0, semi)));
  if (semi == std::string_view::npos) return true;
  v.remove_prefix(semi + 1);
  while (true) {
    v = util::TrimSpace(v);
    if (v.empty()) return true;
    if (v.front() == ';') {
      v.remove_prefix(1);
      continue;
    }
    auto eq = v.find('=');
    if (eq == std::string_view::npos) return false;
    std::string key(util::TrimSpace(v.substr(0, eq)));
    if (key.empty()) return false;
    // Keys are lowered because paramValue compares exactly; values keep their case.
    for (auto& c : key) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    v = util::TrimSpace(v.substr(eq + 1));
    std::string value;
    if (!v.empty() && v.front() == '"') {
      size_t i = 1;
      bool closed = false;
      for (; i < v.size(); ++i) {
        char c = v[i];
        // A backslash escapes only separator characters, so Windows paths
        // sent by some browsers keep theirs.
        if (c == '\\' && i + 1 < v.size() &&
            std::string_view("()<>@,;:\\\"/[]?=").find(v[i + 1]) != std::string_view::npos) {
          // Stepping over the escaped character keeps an escaped quote from closing the value.
          value += v[++i];
        } else if (c == '"') {
          closed = true;
          ++i;
          break;
        } else {
          value += c;
        }
      }
      if (!closed) return false;
      v.remove_prefix(i);
    } else {
      auto end = v.find(';');
      value = std::string(util::TrimSpace(v.substr(0, end)));
      // The ';' stays in v; the top of the loop skips it, and empty parameters with it.
      v = end == std::string_view::npos ? std::string_view{} : v.substr(end);
    }
    params.emplace_back(std::move(key), std::move(value));
  }
}

// The first of duplicate keys wins. A missing key and an empty value both give an empty string.
std::string paramValue(const std::vector<std::pair<std::string, std::string>>& params, std::string_view key) {
  for (auto& [k, v] : params)
    if (k == key) return v;
  return {};
}

}  // namespace

Result<std::string> MultipartReader::Boundary(std::string_view content_type) {
  std::string type;
  std::vector<std::pair<std::string, std::string>> params;
  if (!parseParams(content_type, type, params)) return invalid("malformed content type");
  if (!util::EqualFold(type, "multipart/form-data")) return invalid("content type is not multipart/form-data");
  std::string b = paramValue(params, "boundary");
  if (b.empty()) return invalid("missing boundary in content type");
  // With the four bytes of "\r\n--" this keeps delim_ within 74 bytes, far below the initial
  // buffer size.
  if (b.size() > 70) return invalid("boundary too long");
  for (unsigned char c : b)
    if (c < 0x20 || c > 0x7e) return invalid("invalid character in boundary");
  return b;
}

MultipartReader::MultipartReader(BodyReader& body, std::string boundary)
    : body_(body), delim_("\r\n--" + boundary), buf_(new char[kInitialBuffer]), cap_(kInitialBuffer) {}

// Unread bytes slide to the front before the buffer grows or is read into, so every view and
// offset taken earlier is void afterwards. Callers must rebuild their views in each round of their
// loops.
Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
    // These are offsets into the buffer as it was before the move; chunk works them out again.
    safe_end_ = 0;
    delim_found_ = false;
  }
  if ((grow_ || end_ == cap_) && cap_ < kMaxBuffer) {
    grow_ = false;
    std::unique_ptr<char[]> bigger(new char[cap_ * 2]);
    std::memcpy(bigger.get(), buf_.get(), end_);
    buf_ = std::move(bigger);
    cap_ *= 2;
  }
  if (end_ == cap_) return true;  // full: the caller works on what it has
  const size_t want = cap_ - end_;
  auto n = body_.Read(buf_.get() + end_, want);
  if (!n) return Wrap(n.error(), "multipart: read body");
  // The larger buffer is made on the next call, once the bytes just read have been worked on.
  if (*n == want) grow_ = true;  // data comes faster than the buffer holds
  if (*n == 0) {
    // Remembered so that the body is not read again after it reported its end.
    eof_ = true;
    return false;
  }
  end_ += *n;
  return true;
}

Result<void> MultipartReader::skipToFirstBoundary() {
  // A body normally opens with the boundary itself, without a line break before it. For the
  // boundary "x", delim_ is "\r\n--x" and dash is "--x".
  std::string_view dash(delim_.data() + 2, delim_.size() - 2);  // "--boundary" opening the body
  while (end_ - begin_ < dash.size())
    if (!TRY(fill())) break;
  if (std::string_view(buf_.get() + begin_, end_ - begin_).starts_with(dash)) {
    begin_ += dash.size();
    return afterDelimiter();
  }
  // A preamble: skip to the first "\r\n--boundary".
  while (true) {
    std::string_view view(buf_.get() + begin_, end_ - begin_);
    auto pos = view.find(delim_);
    if (pos != std::string_view::npos) {
      begin_ += pos + delim_.size();
      return afterDelimiter();
    }
    // The last bytes may be the start of a delimiter split between two reads, so one less than its
    // length is kept. Dropping them too would miss that boundary.
    if (view.size() >= delim_.size()) begin_ = end_ - (delim_.size() - 1);
    if (!TRY(fill())) return invalid("no boundary found in body");
  }
}

// Expects begin_ just past a delimiter and leaves state_ at Done or Headers. What chunk knew about
// the previous part is dropped first.
Result<void> MultipartReader::afterDelimiter() {
  safe_end_ = 0;
  delim_found_ = false;
  while (end_ - begin_ < 2) {
    if (!TRY(fill())) return invalid("unexpected end of body");
  }
  // The closing "--"; whatever follows it in the body is left unread.
  if (buf_[begin_] == '-' && buf_[begin_ + 1] == '-') {
    begin_ += 2;
    state_ = State::Done;
    return {};
  }
  // Transport padding, then the line break that opens the part's headers.
  while (true) {
    while (begin_ < end_ && (buf_[begin_] == ' ' || buf_[begin_] == '\t')) ++begin_;
    if (end_ - begin_ >= 2) break;
    // One byte other than '\r' cannot become a line break, so there is no point in waiting for
    // more.
    if (end_ - begin_ == 1 && buf_[begin_] != '\r') break;
    if (!TRY(fill())) return invalid("unexpected end of body");
  }
  if (end_ - begin_ < 2 || buf_[begin_] != '\r' || buf_[begin_ + 1] != '\n') return invalid("malformed boundary line");
  begin_ += 2;
  state_ = State::Headers;
  return {};
}

Result<FormPart> MultipartReader::readHeaders() {
  size_t blockEnd = std::string_view::npos;
  size_t skip = 0;
  while (true) {
    std::string_view view(buf_.get() + begin_, end_ - begin_);
    // A part may have no headers at all; the blank line then comes at once.
    if (view.starts_with("\r\n")) {
      blockEnd = 0;
      skip = 2;
      break;
    }
    auto pos = view.find("\r\n\r\n");
    if (pos != std::string_view::npos) {
      // Checked here as well, because a single fill can bring in both an oversized block and its
      // end.
      if (pos > kMaxHeaderBytes) return invalid("part headers too large");
      // For "A: b\r\n\r\n", pos is 4: the block is the 6 bytes "A: b\r\n" and skip is 8.
      blockEnd = pos + 2;  // keep the last line's CRLF inside the block
      skip = pos + 4;
      break;
    }
    if (view.size() > kMaxHeaderBytes) return invalid("part headers too large");
    if (!TRY(fill())) return invalid("unexpected end of body");
  }
  std::string_view block(buf_.get() + begin_, blockEnd);
  FormPart p;
  while (!block.empty()) {
    auto eol = block.find("\r\n");
    std::string_view line = block.substr(0, eol);
    block.remove_prefix(eol == std::string_view::npos ? block.size() : eol + 2);
    if (line.empty()) continue;
    // Header values folded onto a second line are refused.
    if (line.front() == ' ' || line.front() == '\t') return invalid("malformed part header");
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return invalid("malformed part header");
    std::string_view name = line.substr(0, colon);
    for (char c : name)
      if (c == ' ' || c == '\t' || static_cast<unsigned char>(c) < 0x21) return invalid("malformed part header");
    p.headers.Add(name, util::TrimSpace(line.substr(colon + 1)));
  }
  begin_ += skip;

  auto cd = p.headers.Get("Content-Disposition");
  // A part without this header is still accepted, with name and filename empty.
  if (!cd.empty()) {
    std::string type;
    std::vector<std::pair<std::string, std::string>> params;
    if (!parseParams(cd, type, params)) return invalid("malformed Content-Disposition");
    p.name = paramValue(params, "name");
    std::string fn = paramValue(params, "filename");
    // Only the base name: a client's folders mean nothing here.
    auto slash = fn.find_last_of("/\\");
    // "C:\scans\a.cbz" becomes "a.cbz"; a name ending in a separator becomes empty, so
    // SaveFormFile does not take the part for a file.
    p.filename = slash == std::string::npos ? fn : fn.substr(slash + 1);
  }
  p.content_type = std::string(p.headers.Get("Content-Type"));
  return p;
}

// Each round hands out known data, steps over a found delimiter, or learns more by searching or
// filling. An empty result means the end of the part, but max == 0 gives one too, so callers must
// ask for at least one byte to tell.
Result<std::string_view> MultipartReader::chunk(size_t max) {
  while (true) {
    if (state_ != State::Data || max == 0) return std::string_view{};
    if (begin_ < safe_end_) {
      size_t n = std::min(safe_end_ - begin_, max);
      std::string_view out(buf_.get() + begin_, n);
      begin_ += n;
      return out;
    }
    if (delim_found_ && begin_ == delim_at_) {
      begin_ += delim_.size();
      // Leaves the Data state, so later calls return empty until NextPart has read the next
      // headers.
      TRY(afterDelimiter());
      return std::string_view{};
    }
    std::string_view view(buf_.get() + begin_, end_ - begin_);
    auto pos = view.find(delim_);
    if (pos != std::string_view::npos) {
      delim_found_ = true;
      delim_at_ = begin_ + pos;
      // The line break before the boundary belongs to the delimiter and is not handed out as data.
      safe_end_ = delim_at_;
      continue;
    }
    if (view.size() >= delim_.size()) {
      // With a 5-byte delimiter and 12 unread bytes, 8 are certainly data; the last 4 could begin
      // a delimiter and wait for the next fill.
      safe_end_ = end_ - (delim_.size() - 1);
      continue;
    }
    if (!TRY(fill())) return invalid("unexpected end of body");
  }
}

Result<std::optional<FormPart>> MultipartReader::NextPart() {
  if (state_ == State::Start) {
    TRY(skipToFirstBoundary());
  } else if (state_ == State::Data) {
    // Draining also consumes the delimiter, which sets state_ to Headers or Done. A part already
    // read to its end is in that state and skips this.
    while (!TRY(chunk(SIZE_MAX)).empty()) {
    }
  }
  if (state_ == State::Done) return std::optional<FormPart>{};
  // Skipped parts count too: the 1000th is accepted, the next one fails.
  if (++parts_ > kMaxParts) return invalid("too many parts");
  FormPart p = TRY(readHeaders());
  state_ = State::Data;
  return std::optional<FormPart>(std::move(p));
}

// May return fewer than n bytes in the middle of a part; only 0, for n above 0, marks the end.
Result<size_t> MultipartReader::Read(char* buf, size_t n) {
  auto c = TRY(chunk(n));
  if (!c.empty()) std::memcpy(buf, c.data(), c.size());
  return c.size();
}

Result<uint64_t> MultipartReader::SaveTo(const std::string& path, uint64_t limit) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Errorf("create {}: {}", path, std::strerror(errno));
  // The Error is built before this runs, so its text uses the errno of the failed call, not one
  // set by close or unlink.
  auto fail = [&](Error e) -> Result<uint64_t> {
    ::close(fd);
    ::unlink(path.c_str());
    return e;
  };
  uint64_t total = 0;
  while (true) {
    auto c = chunk(kMaxBuffer);
    if (!c) return fail(c.error());
    if (c->empty()) break;
    total += c->size();
    // Tested before writing, so the file never holds more than limit bytes; exactly limit is
    // accepted.
    if (total > limit) return fail(invalid(fmt::format("part larger than {} bytes", limit)));
    const char* p = c->data();
    size_t left = c->size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return fail(Errorf("write {}: {}", path, std::strerror(errno)));
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
  // Write errors can surface only at close. The fail helper is not used here because it would
  // close fd a second time.
  if (::close(fd) != 0) {
    ::unlink(path.c_str());
    return Errorf("close {}: {}", path, std::strerror(errno));
  }
  return total;
}

Result<std::string> MultipartReader::ReadString(size_t limit) {
  std::string out;
  while (true) {
    auto c = TRY(chunk(kMaxBuffer));
    if (c.empty()) return out;
    if (out.size() + c.size() > limit) return invalid(fmt::format("part larger than {} bytes", limit));
    out.append(c);
  }
}

Result<SavedFile> SaveFormFile(Request& r, std::string_view field, const std::string& dest, uint64_t limit) {
  auto boundary = TRY(MultipartReader::Boundary(r.headers.Get("Content-Type")));
  // Only a view of r.body, used when the request has no reader.
  StringBodyReader buffered(r.body);
  BodyReader& src = r.body_reader ? *r.body_reader : buffered;
  MultipartReader mr(src, std::move(boundary));
  while (true) {
    auto part = TRY(mr.NextPart());
    if (!part) return MakeError(ErrorKind::NotFound, "multipart: no file in field {}", field);
    // A plain field of the same name is passed over; the first one with a filename is taken, and
    // the parts after it are not read.
    if (part->name != field || part->filename.empty()) continue;
    uint64_t size = TRY(mr.SaveTo(dest, limit));
    return SavedFile{std::move(part->filename), size};
  }
}

Result<size_t> StringBodyReader::Read(char* buf, size_t n) {
  size_t k = std::min(n, s_.size());
  // Covers both the end of the data and n == 0, and keeps memcpy from seeing an empty view's null
  // pointer.
  if (k == 0) return k;
  std::memcpy(buf, s_.data(), k);
  s_.remove_prefix(k);
  return k;
}

}  // namespace korvel::http
