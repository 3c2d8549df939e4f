#pragma once
// The body of POST /api/v1/auth/pair.
#include <optional>
#include <string>
#include <string_view>

namespace korvel::auth {

struct PairRequest {
  std::string token;        // as sent: a full token or a short code, not yet normalised
  std::string device_name;  // may be empty
};

// The request, or nothing when the body is not a JSON object, a known key has
// the wrong type, or "token" is missing or empty. Other keys are ignored.
std::optional<PairRequest> ParsePairRequest(std::string_view body);

}  // namespace korvel::auth
