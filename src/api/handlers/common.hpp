#pragma once
// Helpers shared by the endpoint handlers.
#include <cstdint>

#include <tl/expected.hpp>

#include "http/types.hpp"

namespace korvel::handlers {

// The path parameter "id" as a signed 64-bit integer, or the 400 invalid_id
// answer to return. Zero and negatives pass: the lookup rejects them.
//   auto id = parseID(r); if (!id) return id.error();
tl::expected<int64_t, http::Response> parseID(const http::Request& r);

}  // namespace korvel::handlers
