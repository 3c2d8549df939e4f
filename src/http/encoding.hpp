#pragma once
// Content codings: choosing one from a request's Accept-Encoding (q-values,
// "*", "identity;q=0"), gzip compression, and the middleware that compresses
// JSON answers.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/types.hpp"

namespace korvel::http {

enum class Coding { Identity, Gzip, Brotli };

// "identity", "gzip", "br".
std::string_view CodingName(Coding c);

// The coding among `offered` (in the server's order of preference) that the
// request accepts with the highest q-value; ties go to the earlier offer. No
// Accept-Encoding header accepts identity only (the safe reading for a
// client that said nothing); identity is otherwise acceptable unless refused
// ("identity;q=0", or "*;q=0" without an entry of its own). nullopt when
// nothing offered is acceptable.
std::optional<Coding> NegotiateEncoding(const Request& r, std::span<const Coding> offered);

// Whether the request refuses an answer without a content coding.
bool IdentityRefused(const Request& r);

// gzip (RFC 1952) of data; level 1 (fast) to 9 (small).
std::string Gzip(std::string_view data, int level);

// Whether a JSON answer of this size goes out gzip-compressed to this request
// (the rule of CompressJSON below).
bool GzipAnswer(const Request& r, size_t bodySize, size_t minBytes = 1024);
// The gzip of a JSON answer, at the level CompressJSON uses for its size; empty on failure.
std::string GzipJSON(std::string_view body);

// Appends "Accept-Encoding" to the response's Vary header (once).
void VaryOnAcceptEncoding(Headers& h);

// JSON answers of at least minBytes (or of any size when the client refuses
// identity) go out gzip-compressed to clients that accept gzip; every JSON
// answer says Vary: Accept-Encoding. Files, streams and answers already
// coded are left alone: page images are never recompressed.
Middleware CompressJSON(size_t minBytes = 1024);

}  // namespace korvel::http
