// Multipart bodies of any shape, read with varying read sizes: no crash, no
// hang, and every failure is a value.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

#include "http/multipart.hpp"

namespace {

class ChunkedReader : public korvel::http::BodyReader {
 public:
  ChunkedReader(std::string_view s, size_t step) : s_(s), step_(step) {}
  korvel::Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min({n, step_, s_.size()});
    if (k > 0) std::memcpy(buf, s_.data(), k);
    s_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view s_;
  size_t step_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t step = 1 + data[0] % 64;
  size_t readSize = 1 + data[1] % 200;
  std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);
  // The first line is the Content-Type, the rest the body.
  auto nl = in.find('\n');
  std::string_view ct = in.substr(0, nl);
  std::string_view body = nl == std::string_view::npos ? std::string_view{} : in.substr(nl + 1);
  auto boundary = korvel::http::MultipartReader::Boundary(ct);
  ChunkedReader r(body, step);
  korvel::http::MultipartReader mr(r, boundary ? *boundary : std::string("fz"));
  std::string buf(readSize, '\0');
  for (int parts = 0; parts < 2000; ++parts) {
    auto p = mr.NextPart();
    if (!p || !*p) break;
    if (parts % 2 == 0) {
      while (true) {
        auto n = mr.Read(buf.data(), buf.size());
        if (!n || *n == 0) break;
      }
    } else if (!mr.ReadString(1 << 16)) {
      break;
    }
  }
  return 0;
}
