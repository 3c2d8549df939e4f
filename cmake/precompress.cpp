// Build-time tool: writes a gzip (x.gz) and a Brotli (x.br) copy of every
// script, style sheet, page and manifest under a folder, each only when it is
// smaller than the file, so the server sends them as they are instead of
// compressing the same bytes on every request.
//   korvel_precompress <folder>
#include <brotli/encode.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {

// Compares the last extension exactly, case included. A copy from an earlier run, such as
// app.js.gz, has the extension .gz and is not compressed again.
bool compressible(const fs::path& p) {
  static constexpr std::string_view kExts[] = {".js", ".mjs", ".css", ".html", ".webmanifest", ".json", ".svg", ".txt"};
  const std::string ext = p.extension().string();
  for (auto e : kExts)
    if (ext == e) return true;
  return false;
}

// An empty result means failure; main then writes no copy.
std::string gzip(const std::string& in) {
  z_stream z{};
  // 15 is the largest window, and adding 16 asks zlib for a gzip wrapper instead of its own.
  if (deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK) return {};
  // Room for the worst case, so a single deflate call with Z_FINISH can complete the stream.
  std::string out(deflateBound(&z, in.size()) + 32, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return rc == Z_STREAM_END ? out : std::string();
}

std::string brotli(const std::string& in) {
  size_t n = BrotliEncoderMaxCompressedSize(in.size());
  // The bound is 0 when it would overflow, so a size is guessed instead. n goes in as the capacity
  // and comes back as the bytes written.
  if (n == 0) n = in.size() + 1024;
  std::string out(n, '\0');
  if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, in.size(),
                             reinterpret_cast<const uint8_t*>(in.data()), &n, reinterpret_cast<uint8_t*>(out.data())))
    return {};
  out.resize(n);
  return out;
}

bool write(const fs::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
  return static_cast<bool>(f);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: korvel_precompress <folder>\n");
    return 2;
  }
  // The list is complete before any copy is written, so the walk never meets its own output. An
  // error stops the loop and is reported after it.
  std::error_code ec;
  std::vector<fs::path> files;
  for (fs::recursive_directory_iterator it(argv[1], ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file() && compressible(it->path())) files.push_back(it->path());
  if (ec) {
    std::fprintf(stderr, "korvel_precompress: %s: %s\n", argv[1], ec.message().c_str());
    return 1;
  }
  for (const auto& p : files) {
    std::ifstream f(p, std::ios::binary);
    std::string in((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (auto [suffix, out] : {std::pair{".gz", gzip(in)}, std::pair{".br", brotli(in)}}) {
      fs::path target = p;
      // Appends to the whole name: app.js becomes app.js.gz, keeping its first extension.
      target += suffix;
      // Removed before the size test, so a copy from an earlier build does not outlive a file that
      // no longer gets one.
      fs::remove(target, ec);
      // A 120-byte file whose gzip form takes 125 bytes gets no .gz. A failed compression is
      // passed over the same way and does not fail the build.
      if (out.empty() || out.size() >= in.size()) continue;
      if (!write(target, out)) {
        std::fprintf(stderr, "korvel_precompress: cannot write %s\n", target.c_str());
        return 1;
      }
    }
  }
  return 0;
}
