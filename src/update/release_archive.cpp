/*
 * Streams a gzip-compressed tar archive and takes one executable out of it. Both entry points wrap
 * their source, bytes in memory or a file, in a ReadFn and their sink in a WriteFn, and extract
 * walks the tar headers between the two. The stream is read forwards only, so the data and padding
 * of a passed-over member must be consumed exactly before the next header can be read.
 */
#include "update/release_archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>

namespace korvel::update {

namespace {

constexpr size_t kBlock = 512;

// A source of decompressed bytes: fills buf, returns how many (0 at the end).
using ReadFn = std::function<Result<size_t>(char* buf, size_t n)>;
using WriteFn = std::function<Result<void>(const char* buf, size_t n)>;

// Loops because a source may give fewer bytes than asked. False means the source ended before the
// first byte; an end after some bytes is an error, so 300 bytes of a 512-byte header count as cut
// short.
Result<bool> readFull(const ReadFn& read, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    size_t r = TRY(read(buf + got, n - got));
    if (r == 0) return got == 0 ? false : Result<bool>(Errorf("release archive is cut short"));
    got += r;
  }
  return true;
}

// Octal field, or the base-256 form GNU tar uses for large sizes.
Result<unsigned long long> sizeField(const char* f, size_t n) {
  unsigned long long v = 0;
  // A set high bit marks the binary form: the bytes after the first are one big-endian number, so
  // a field ending in 01 00 gives 256.
  if (static_cast<unsigned char>(f[0]) & 0x80) {
    for (size_t i = 1; i < n; ++i) {
      if (v >> 56) return Errorf("release archive entry too large");
      v = v << 8 | static_cast<unsigned char>(f[i]);
    }
    return v;
  }
  size_t i = 0;
  while (i < n && (f[i] == ' ' || f[i] == '\0')) ++i;
  for (; i < n && f[i] >= '0' && f[i] <= '7'; ++i) {
    // With v below 2^60, v * 8 + 7 stays below 2^63, so the next step cannot wrap.
    if (v >> 60) return Errorf("release archive entry too large");
    v = v * 8 + static_cast<unsigned>(f[i] - '0');
  }
  // Only blanks and NULs may follow the digits; a field of nothing else gives 0, while an "8" is
  // refused.
  for (; i < n; ++i)
    if (f[i] != ' ' && f[i] != '\0') return Errorf("release archive has a malformed entry header");
  return v;
}

// A tar text field that fills its whole width has no closing NUL, so n bounds the search.
std::string field(const char* f, size_t n) { return std::string(f, strnlen(f, n)); }

Result<void> skip(const ReadFn& read, unsigned long long n) {
  char buf[8192];
  while (n > 0) {
    size_t step = n < sizeof buf ? static_cast<size_t>(n) : sizeof buf;
    if (!TRY(readFull(read, buf, step))) return Errorf("release archive is cut short");
    n -= step;
  }
  return {};
}

// Walks the tar stream to the executable's member and hands its bytes to write.
Result<void> extract(const ReadFn& read, const WriteFn& write) {
  char h[kBlock];
  while (true) {
    if (!TRY(readFull(read, h, kBlock))) break;
    bool zero = true;
    for (char c : h) zero = zero && c == 0;
    if (zero) break;  // end of archive
    std::string name = field(h, 100);
    // A ustar header may keep the leading folders in a separate prefix: "bin" and "korvel" give
    // "bin/korvel", which does not match below.
    if (std::memcmp(h + 257, "ustar", 5) == 0 && h[345] != 0) name = field(h + 345, 155) + "/" + name;
    const unsigned long long size = TRY(sizeField(h + 124, 12));
    // Member data fills whole blocks: a size of 1000 takes up 1024 bytes, a size of 0 none.
    const unsigned long long padded = (size + kBlock - 1) / kBlock * kBlock;
    const char type = h[156];
    // Old tar files mark a regular file with NUL instead of '0'. A link or folder named korvel is
    // passed over.
    const bool regular = type == '0' || type == '\0';
    if (regular && (name == "korvel" || name == "./korvel")) {
      // Checked before the first write, so an oversized member puts nothing into the sink.
      if (size > kMaxExecutable) return Errorf("release archive's korvel is too large");
      char buf[8192];
      unsigned long long left = size;
      while (left > 0) {
        size_t step = left < sizeof buf ? static_cast<size_t>(left) : sizeof buf;
        if (!TRY(readFull(read, buf, step))) return Errorf("release archive is cut short");
        TRY(write(buf, step));
        left -= step;
      }
      // Reading the padding too makes an archive that ends inside it an error. Members after this
      // one are not looked at.
      return skip(read, padded - size);
    }
    TRY(skip(read, padded));
  }
  return Errorf("release archive holds no korvel executable");
}

}  // namespace

Result<std::string> ExecutableFromArchive(std::string_view gzipBytes) {
  z_stream z{};
  // Adding 16 makes zlib expect a gzip header rather than its own format.
  if (inflateInit2(&z, 16 + MAX_WBITS) != Z_OK) return Errorf("gzip: cannot start");
  std::unique_ptr<z_stream, decltype(&inflateEnd)> guard(&z, inflateEnd);
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gzipBytes.data()));
  z.avail_in = static_cast<uInt>(gzipBytes.size());
  bool ended = false;
  ReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
    if (ended) return size_t{0};
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = static_cast<uInt>(n);
    int rc = inflate(&z, Z_NO_FLUSH);
    if (rc == Z_STREAM_END) ended = true;
    else if (rc != Z_OK) return Errorf("release archive is not a valid gzip file");
    size_t got = n - z.avail_out;
    // A count of 0 is kept for the end of the data, so a call that yields nothing before that must
    // be an error.
    if (got == 0 && !ended) return Errorf("release archive is cut short");
    return got;
  };
  std::string out;
  TRY(extract(read, [&](const char* b, size_t n) -> Result<void> {
    out.append(b, n);
    return {};
  }));
  return out;
}

Result<void> ExtractExecutable(const std::string& archive, const std::string& dest) {
  gzFile gz = gzopen(archive.c_str(), "rb");
  if (!gz) return Errorf("open release archive {}: {}", archive, std::strerror(errno));
  std::unique_ptr<gzFile_s, decltype(&gzclose)> gzGuard(gz, gzclose);
  gzbuffer(gz, 64 * 1024);
  ReadFn read = [&](char* buf, size_t n) -> Result<size_t> {
    int r = gzread(gz, buf, static_cast<unsigned>(n));
    if (r < 0) {
      int code = 0;
      return Errorf("release archive is not a valid gzip file ({})", gzerror(gz, &code));
    }
    return static_cast<size_t>(r);
  };
  // Owner-only until complete; made executable once flushed.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  // O_EXCL refuses an existing file or link. This return comes before fail exists, so a file that
  // was already there is not deleted.
  if (fd < 0) return Errorf("create {}: {}", dest, std::strerror(errno));
  auto fail = [&](Error e) -> Result<void> {
    ::close(fd);
    ::unlink(dest.c_str());
    return tl::make_unexpected(std::move(e));
  };
  auto r = extract(read, [&](const char* b, size_t n) -> Result<void> {
    while (n > 0) {
      ssize_t w = ::write(fd, b, n);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return Errorf("write {}: {}", dest, std::strerror(errno));
      b += w;
      n -= static_cast<size_t>(w);
    }
    return {};
  });
  if (!r) return fail(r.error());
  if (::fsync(fd) != 0 || ::fchmod(fd, 0700) != 0) return fail(Errorf("flush {}: {}", dest, std::strerror(errno)));
  // The descriptor must not be closed twice, so this path removes the file itself instead of
  // calling fail.
  if (::close(fd) != 0) {
    ::unlink(dest.c_str());
    return Errorf("close {}: {}", dest, std::strerror(errno));
  }
  return {};
}

}  // namespace korvel::update
