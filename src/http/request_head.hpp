#pragma once
// Parsing of a request head (request line and header fields) from bytes, with
// the framing decision for the body. Kept apart from the socket so it can be
// tested and fuzzed on its own; the connection code uses the same function.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace korvel::http {

// Largest request head accepted (request line and every header field).
inline constexpr size_t kRequestHeadLimit = 64 << 10;

struct RequestHead {
  std::string method;
  std::string target;  // path and query as received (absolute-form reduced to its path)
  std::string path;    // percent-decoded
  std::string raw_query;
  Headers headers;
  unsigned version = 11;  // 10 or 11
  bool keep_alive = true;
  enum class Body { None, Length, Chunked } body = Body::None;
  uint64_t content_length = 0;  // Length only
  bool expect_continue = false;
};

struct HeadParse {
  enum Kind {
    Incomplete,  // more bytes needed (never past kRequestHeadLimit)
    Done,
    Failed,  // answer `status` and close the connection
  } kind = Incomplete;
  size_t consumed = 0;  // Done: length of the head in the bytes
  int status = 0;       // Failed: 400 or 431
  // Failed: the request's path when the request line could be read (to
  // choose the shape of the error answer), else empty.
  std::string path;
  RequestHead head;  // Done only
};

// Parses the head at the start of bytes. A head that can only be read one
// way is accepted; everything that lets two parties disagree on where the
// body ends (a Transfer-Encoding other than a single "chunked", several of
// them, one beside Content-Length, one in HTTP/1.0) fails with 400.
HeadParse ParseRequestHead(std::string_view bytes);

// Offset just past the blank line that ends a head, searching bytes from
// `from` (a hint: bytes before it were searched already); npos when absent.
size_t FindHeadEnd(std::string_view bytes, size_t from = 0);

}  // namespace korvel::http
