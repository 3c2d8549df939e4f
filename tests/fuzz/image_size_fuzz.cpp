// Image header readers on arbitrary bytes: never crash, never ask for more
// than a small block at once, never answer a size outside 1..2^30.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "imaging/header_size.hpp"

namespace {
class CheckedSource : public korvel::imaging::ByteSource {
 public:
  explicit CheckedSource(std::string_view d) : d_(d) {}
  size_t ReadAt(uint64_t off, void* buf, size_t n) override {
    if (n > korvel::imaging::kHeadBytes) std::abort();
    if (off >= d_.size()) return 0;
    size_t k = n < d_.size() - off ? n : d_.size() - off;
    std::memcpy(buf, d_.data() + off, k);
    return k;
  }

 private:
  std::string_view d_;
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  CheckedSource src(in);
  auto got = korvel::imaging::ReadImageSize(src);
  if (got && (got->Width <= 0 || got->Height <= 0 || got->Width > (1 << 30) || got->Height > (1 << 30))) std::abort();
  return 0;
}
