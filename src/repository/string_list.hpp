#pragma once
// JSON arrays of texts as stored in text columns (genres, locks, list settings).
#include <string>
#include <string_view>
#include <vector>

#include "util/result.hpp"

namespace korvel::repository {

std::string EncodeStringList(const std::vector<std::string>& values);  // "[]" when empty
Result<std::vector<std::string>> DecodeStringList(std::string_view text);

}  // namespace korvel::repository
