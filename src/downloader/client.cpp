/*
 * Downloads one page image over HTTP into a file and tries again when an attempt fails. FetchPage
 * runs the retry loop; fetchOnce makes one attempt, building the request from the page's headers
 * and handing Stream two callbacks. The first checks the response head and opens the destination,
 * the second counts and writes the body, so it depends on the first having succeeded. dest holds a
 * complete page only when the result is a success.
 */
#include "downloader/client.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "httpclient/client.hpp"
#include "util/text.hpp"

namespace korvel::downloader {

namespace {

bool tokenChar(unsigned char c) { return std::isalnum(c) || std::strchr("!#$%&'*+-.^_`|~", c) != nullptr; }

// A header a source hands us must not smuggle another line into the request.
bool safeHeader(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name)
    if (!tokenChar(c)) return false;
  for (unsigned char c : value)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

// The destination file, closed on every way out.
class File {
 public:
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  Result<void> Open(const std::string& path) {
    // O_TRUNC drops what an earlier attempt wrote, so a retry starts from an empty file. A
    // symbolic link at the destination is an error and is not written through.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd_ < 0) return Errorf("open {}: {}", path, std::strerror(errno));
    return {};
  }
  bool IsOpen() const { return fd_ >= 0; }
  Result<void> Write(std::string_view data) {
    // write may take only part of the data, so the loop goes on with the rest; an interrupted call
    // is simply repeated.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return Errorf("write page: {}", std::strerror(errno));
      data.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  Result<void> Close() {
    // fd_ is given up before the close, even a failing one, so the destructor cannot close the
    // same number again after another thread has been handed it.
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0) return Errorf("close page: {}", std::strerror(errno));
    return {};
  }

 private:
  int fd_ = -1;
};

}  // namespace

std::string CanonicalHeaderName(std::string_view name) {
  std::string out(name);
  for (unsigned char c : name)
    if (!tokenChar(c)) return out;
  bool upper = true;
  for (auto& c : out) {
    c = static_cast<char>(upper ? std::toupper(static_cast<unsigned char>(c))
                                : std::tolower(static_cast<unsigned char>(c)));
    upper = c == '-';
  }
  return out;
}

Client::Client(std::shared_ptr<const httpclient::Client> http, ClientOptions opts)
    : http_(std::move(http)), opts_(std::move(opts)) {}

Result<void> Client::FetchPage(const util::Context& ctx, const source::RemotePage& page,
                               const std::string& dest) const {
  Error last;
  // With waits of 1 s and 2 s there are three attempts: at once, after 1 s, then after 2 s more.
  // Any error is retried, an unexpected status included.
  for (size_t attempt = 0; attempt <= opts_.retry_waits.size(); ++attempt) {
    if (attempt > 0 && !ctx.Sleep(opts_.retry_waits[attempt - 1])) return ctx.Err().error();
    auto r = fetchOnce(ctx, page, dest);
    if (r) return {};
    // An ended context is reported as such, without the page prefix, and uses up no further
    // attempts.
    if (ctx.Done()) return ctx.Err().error();
    last = std::move(r.error());
  }
  return Wrap(last, "page {}", page.index);
}

Result<void> Client::fetchOnce(const util::Context& ctx, const source::RemotePage& page,
                               const std::string& dest) const {
  httpclient::Request req;
  req.url = page.image_url;
  req.timeout = opts_.timeout;
  bool hasAgent = false;
  for (const auto& [k, v] : page.headers) {
    // A header that fails the check is left out; the request still goes ahead.
    if (!safeHeader(k, v)) continue;
    auto name = CanonicalHeaderName(k);
    if (util::EqualFold(name, "User-Agent")) hasAgent = true;
    req.headers.emplace_back(std::move(name), v);
  }
  if (!page.referer.empty() && safeHeader("Referer", page.referer)) req.headers.emplace_back("Referer", page.referer);
  if (!hasAgent) req.headers.emplace_back("User-Agent", std::string(kUserAgent));

  File file;
  size_t written = 0;
  const size_t cap = opts_.max_page_bytes;
  auto head = [&](const httpclient::Response& h) -> Result<void> {
    if (h.status != 200) return Errorf("unexpected status {}", h.status);
    // Refused before a byte is written when the server owns up to the size.
    if (auto len = h.Header("Content-Length"); !len.empty()) {
      // A length that does not parse in full, or overflows, is ignored here; the count kept while
      // writing still enforces the cap.
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(len.data(), len.data() + len.size(), n);
      if (ec == std::errc() && p == len.data() + len.size() && n > cap) return Errorf("page larger than {} bytes", cap);
    }
    return file.Open(dest);
  };
  auto data = [&](std::string_view chunk) -> Result<void> {
    // Checked before the write, so the file never grows past cap; a page of exactly cap bytes is
    // accepted.
    if (written + chunk.size() > cap) return Errorf("page larger than {} bytes", cap);
    written += chunk.size();
    return file.Write(chunk);
  };
  TRY(http_->Stream(ctx, req, head, data));
  // Close needs an open descriptor, which exists only if the head callback ran.
  if (!file.IsOpen()) return Errorf("unexpected status: no answer");
  TRY(file.Close());
  if (written == 0) return Errorf("empty response body");
  return {};
}

}  // namespace korvel::downloader
