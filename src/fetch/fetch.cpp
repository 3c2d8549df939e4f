/*
 * Fetches a URL either as a short text held in memory or as a file checked against a SHA-256
 * digest. Both paths stream the body through callbacks and refuse a status other than 200 before
 * taking any of it. The file path hashes and writes each chunk to a temporary file, then compares
 * digests, flushes, closes and renames, in that order. Once the transfer has begun, a failure up
 * to and including the rename also removes whatever was at the destination.
 */
#include "fetch/fetch.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <random>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "util/text.hpp"

namespace korvel::fetch {

namespace {

Error unexpectedStatus(const httpclient::Response& head) { return Errorf("unexpected status {}", head.status_text); }

Result<void> requireOK(const httpclient::Response& head) {
  if (head.status != 200) return unexpectedStatus(head);
  return {};
}

std::string hexDigest(const unsigned char* md, unsigned int n) {
  return util::HexLower(md, n);
}

Error sysError(std::string_view what, const std::filesystem::path& p) {
  return Errorf("{} {}: {}", what, p.string(), std::strerror(errno));
}

// The temporary file: create-exclusive with a random name, so two downloads
// to the same place never share one.
Result<std::pair<int, std::filesystem::path>> createTemp(const std::filesystem::path& dest) {
  std::random_device rd;
  for (int attempt = 0; attempt < 8; ++attempt) {
    auto name = fmt::format(".{}.part-{:08x}", dest.filename().string(), rd());
    auto path = dest.parent_path() / name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{fd, path};
    if (errno != EEXIST) return sysError("create", path);
  }
  return Errorf("create temporary file next to {}: too many name clashes", dest.string());
}

}  // namespace

Result<std::string> FetchText(const util::Context& ctx, const httpclient::Client& client, const std::string& url) {
  httpclient::Request req;
  req.url = url;
  std::string text;
  bool full = false;
  auto r = client.Stream(ctx, req, requireOK, [&](std::string_view chunk) -> Result<void> {
    // This cannot wrap, since text never grows past kMaxText. With 4000 bytes held, a chunk of 200
    // adds 96 and ends the transfer.
    size_t room = kMaxText - text.size();
    text.append(chunk.substr(0, room));
    if (text.size() >= kMaxText) {
      full = true;
      return Errorf("enough");  // stops the transfer: the rest is not wanted
    }
    return {};
  });
  // Stopping at the limit also makes Stream fail, so full tells that wanted stop from a real
  // error.
  if (!r && !full) return r.error();
  return text;
}

Result<void> DownloadAndVerifySHA256(const util::Context& ctx, const httpclient::Client& client, const std::string& url,
                                     const std::string& expected, const std::filesystem::path& dest) {
  httpclient::Request req;
  req.url = url;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return Errorf("sha256: cannot start");

  int fd = -1;
  std::filesystem::path tmp;
  // Works at whatever stage the failure comes: fd is -1 and tmp is empty until the temporary file
  // exists.
  auto cleanup = [&] {
    if (fd >= 0) ::close(fd);
    fd = -1;
    std::error_code ec;
    if (!tmp.empty()) std::filesystem::remove(tmp, ec);
    // What was at dest before is not what was asked for: a failure leaves nothing there.
    std::filesystem::remove(dest, ec);
  };
  auto onHead = [&](const httpclient::Response& head) -> Result<void> {
    TRY(requireOK(head));
    auto created = TRY(createTemp(dest));
    fd = created.first;
    tmp = created.second;
    return {};
  };
  auto onData = [&](std::string_view chunk) -> Result<void> {
    // The hash takes the chunk before the loop, which consumes it. A write may be partial: if 5000
    // of 8192 bytes go out, the loop continues with the other 3192.
    EVP_DigestUpdate(md.get(), chunk.data(), chunk.size());
    while (!chunk.empty()) {
      ssize_t n = ::write(fd, chunk.data(), chunk.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("write", tmp);
      chunk.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  };
  auto r = client.Stream(ctx, req, onHead, onData);
  if (!r) {
    cleanup();
    return r.error();
  }
  if (fd < 0) {  // no body callback ran: the head check failed before creating anything
    cleanup();
    return Errorf("empty answer");
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_DigestFinal_ex(md.get(), digest, &n);
  std::string got = hexDigest(digest, n);
  // The comparison is case-sensitive, so an expected digest in upper case does not match.
  if (got != expected) {
    cleanup();
    return Errorf("checksum mismatch: got {}, want {}", got, expected);
  }
  if (::fsync(fd) != 0) {
    // The error is built before cleanup, whose own system calls may overwrite errno.
    auto e = sysError("flush", tmp);
    cleanup();
    return e;
  }
  if (::close(fd) != 0) {
    // On Linux the descriptor is released even when close fails. Clearing fd stops cleanup from
    // closing a number that another thread may have been given since.
    fd = -1;
    auto e = sysError("close", tmp);
    cleanup();
    return e;
  }
  fd = -1;
  if (::rename(tmp.c_str(), dest.c_str()) != 0) {
    auto e = sysError("rename into", dest);
    cleanup();
    return e;
  }
  // The rename itself reaches the disk with the folder.
  if (int dfd =
          ::open(dest.parent_path().empty() ? "." : dest.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace korvel::fetch
