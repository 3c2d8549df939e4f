#pragma once
// Request bodies read the way a typed JSON decoder reads them: the body must
// be one JSON object (or null, read as an empty one); a key that is absent or
// null leaves its field at the zero value; a value of another kind, a
// fractional or out-of-range integer, or a number beyond the double range
// makes the whole body undecodable. Unknown keys are ignored.
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::handlers {

class JSONBody {
 public:
  // nullopt when body is not a JSON object (or null).
  static std::optional<JSONBody> Parse(std::string_view body);

  // Each returns false when the key holds a value of the wrong kind.
  bool Int(std::string_view key, int64_t& out) const;
  bool Number(std::string_view key, double& out) const;
  bool Bool(std::string_view key, bool& out) const;
  bool String(std::string_view key, std::string& out) const;
  // present is set when the key holds a non-null value.
  bool Bool(std::string_view key, std::optional<bool>& out) const;
  bool Int(std::string_view key, std::optional<int64_t>& out) const;
  bool String(std::string_view key, std::optional<std::string>& out) const;
  // A list of texts; any other element makes it the wrong kind.
  bool Strings(std::string_view key, std::optional<std::vector<std::string>>& out) const;

 private:
  const boost::json::value* find(std::string_view key) const;
  boost::json::object obj_;
};

// A number for a response: integral values without an exponent (1, not 1E0).
boost::json::value JSONNumber(double d);

}  // namespace korvel::handlers
