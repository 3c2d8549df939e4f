// The request head parser on arbitrary bytes: it never crashes, never reads
// past what it was given, and what it accepts is self-consistent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/request_head.hpp"

using namespace korvel::http;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  size_t end = FindHeadEnd(bytes);
  if (end != std::string_view::npos && (end > size || end < 2)) std::abort();
  HeadParse p = ParseRequestHead(bytes);
  switch (p.kind) {
    case HeadParse::Done: {
      const RequestHead& h = p.head;
      if (p.consumed == 0 || p.consumed > size) std::abort();
      if (h.target.empty() || h.target.front() != '/') std::abort();
      if (h.path.empty() || h.path.front() != '/') std::abort();
      if (h.version != 10 && h.version != 11) std::abort();
      // A single reading of the body's extent.
      bool te = h.headers.Has("Transfer-Encoding");
      if (h.body == RequestHead::Body::Chunked && (!te || h.headers.Has("Content-Length"))) std::abort();
      if (te && h.body != RequestHead::Body::Chunked) std::abort();
      if (h.body == RequestHead::Body::Length && h.content_length == 0) std::abort();
      break;
    }
    case HeadParse::Failed:
      if (p.status != 400 && p.status != 431) std::abort();
      break;
    case HeadParse::Incomplete:
      if (size >= kRequestHeadLimit) std::abort();
      break;
  }
  return 0;
}
