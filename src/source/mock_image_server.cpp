/*
 * Serves one generated image over loopback HTTP, so that the mock provider has working image
 * addresses. EnableMockSource starts the server before registering the provider, which is built
 * from the address the server got. The PNG is assembled by hand: scanlines go uncompressed into a
 * zlib stream, then into checksummed chunks. The caller owns the returned server, and destroying
 * it stops the images.
 */
#include <array>
#include <cstdlib>

#include "http/server.hpp"
#include "source/mock_provider.hpp"
#include "source/registry.hpp"

namespace korvel::source {

namespace {

// Inverting on entry and on exit lets a previous result be passed as crc to continue over more
// data.
uint32_t crc32(std::string_view data, uint32_t crc = 0) {
  static const auto table = [] {
    std::array<uint32_t, 256> t{};
    for (uint32_t n = 0; n < 256; ++n) {
      uint32_t c = n;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[n] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint32_t adler32(std::string_view data) {
  uint32_t a = 1, b = 0;
  for (unsigned char c : data) {
    // Reducing at each byte keeps both sums under 65521, so each fits its 16-bit half of the
    // result.
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  return (b << 16) | a;
}

void putBE32(std::string& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out += static_cast<char>((v >> s) & 0xff);
}

// The length counts the data alone, while the checksum covers type and data.
void chunk(std::string& out, std::string_view type, std::string_view data) {
  putBE32(out, static_cast<uint32_t>(data.size()));
  std::string body(type);
  body += data;
  out += body;
  putBE32(out, crc32(body));
}

}  // namespace

std::string EncodeSolidPNG(int w, int h, uint8_t r, uint8_t g, uint8_t b, uint8_t a) {
  // Scanlines with filter type 0, each pixel RGBA.
  std::string raw;
  raw.reserve(static_cast<size_t>(h) * (1 + 4 * static_cast<size_t>(w)));
  for (int y = 0; y < h; ++y) {
    raw += '\0';
    for (int x = 0; x < w; ++x) {
      raw += static_cast<char>(r);
      raw += static_cast<char>(g);
      raw += static_cast<char>(b);
      raw += static_cast<char>(a);
    }
  }
  // zlib stream of stored deflate blocks (at most 65535 bytes each).
  std::string z = "\x78\x01";
  size_t off = 0;
  // Runs at least once, so even an image without scanlines gets its final block.
  do {
    size_t n = std::min<size_t>(65535, raw.size() - off);
    bool last = off + n == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    // The length and then its complement, low byte first. The 40x60 image has 60 * 161 = 9660
    // bytes, so one block starting BC 25 43 DA after the flag byte.
    z += static_cast<char>(n & 0xff);
    z += static_cast<char>(n >> 8);
    z += static_cast<char>(~n & 0xff);
    z += static_cast<char>((~n >> 8) & 0xff);
    z.append(raw, off, n);
    off += n;
  } while (off < raw.size());
  putBE32(z, adler32(raw));

  std::string ihdr;
  putBE32(ihdr, static_cast<uint32_t>(w));
  putBE32(ihdr, static_cast<uint32_t>(h));
  ihdr += '\x08';                // bit depth
  ihdr += '\x06';                // colour type RGBA
  ihdr += std::string(3, '\0');  // compression, filter, interlace

  std::string png = "\x89PNG\r\n\x1a\n";
  chunk(png, "IHDR", ihdr);
  chunk(png, "IDAT", z);
  chunk(png, "IEND", "");
  return png;
}

Result<std::unique_ptr<MockImageServer>> MockImageServer::Start(std::shared_ptr<util::Logger> log) {
  std::unique_ptr<MockImageServer> s(new MockImageServer());
  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  // Port 0 lets the system pick a free one, so the address is known only after Listen.
  opts.port = "0";
  opts.network_threads = 1;
  opts.workers = 2;
  http::Handler handler = [](http::Request&) {
    http::Response resp(200);
    resp.headers.Set("Content-Type", "image/png");
    resp.body = EncodeSolidPNG(40, 60, 210, 70, 60, 255);
    return resp;
  };
  s->server_ = std::make_unique<http::Server>(opts, handler, log);
  // Listening before the thread starts lets a failure return from Start, with no thread to join.
  std::string addr = TRY(s->server_->Listen());
  s->base_url_ = "http://" + addr;
  // The thread holds a plain pointer to the server, so it must be joined before server_ is
  // destroyed.
  s->thread_ = std::thread([srv = s->server_.get(), log] {
    if (auto r = srv->Serve(); !r && log) log->Error("mock_image_server_stopped", {{"error", r.error().message}});
  });
  return s;
}

MockImageServer::~MockImageServer() { Stop(); }

void MockImageServer::Stop() {
  // Makes a second Stop, such as the destructor's after an explicit one, do nothing.
  if (!thread_.joinable()) return;
  (void)server_->Shutdown(std::chrono::seconds(2));
  thread_.join();
}

Result<std::unique_ptr<MockImageServer>> EnableMockSource(Registry& registry, std::shared_ptr<util::Logger> log) {
  auto server = MockImageServer::Start(log);
  if (!server) return Wrap(server.error(), "start mock image server");
  registry.Register(NewMockProvider((*server)->BaseURL()));
  if (log) log->Info("mock_source_enabled", {{"image_server", (*server)->BaseURL()}});
  return server;
}

}  // namespace korvel::source
