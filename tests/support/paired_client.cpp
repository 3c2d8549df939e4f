/*
 * Obtains a pairing token from a JSON answer, posts it with a device name and returns the client
 * that made the post, so the cookies it collected travel with it. For a first device an unpaired
 * probe client reads the token; for a later one the inviter requests it. Both paths end in the
 * same helper, which throws on any status but 200.
 */
#include "support/paired_client.hpp"

#include <stdexcept>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

namespace korvel::testing {

namespace {

// Bad JSON, a body that is not an object, a missing key and a non-string value all give an empty
// string, so callers need a single check.
std::string field(const HttpResponse& r, std::string_view key) {
  boost::system::error_code ec;
  auto v = boost::json::parse(r.body, ec);
  if (ec || !v.is_object()) return "";
  auto* f = v.as_object().if_contains(key);
  return f && f->is_string() ? std::string(f->as_string()) : "";
}

HttpClient pairWith(const std::string& base, std::string_view token, std::string_view device_name) {
  HttpClient c(base);
  auto r = PostPair(c, token, device_name);
  if (r.status != 200) throw std::runtime_error("pair: status " + std::to_string(r.status) + ": " + r.body);
  // HttpClient cannot be copied; the return hands over the same curl session.
  return c;
}

}  // namespace

HttpResponse PostPair(HttpClient& c, std::string_view token, std::string_view device_name) {
  boost::json::object body{{"token", token}, {"device_name", device_name}};
  return c.Post("/api/v1/auth/pair", boost::json::serialize(body));
}

HttpClient PairFirstClient(const std::string& base, std::string_view device_name) {
  HttpClient probe(base);
  auto status = probe.Get("/api/v1/auth/pairing-status");
  std::string token = field(status, "token");
  if (status.status != 200 || token.empty())
    throw std::runtime_error("pairing-status gave no local token: " + std::to_string(status.status) + " " +
                             status.body);
  return pairWith(base, token, device_name);
}

HttpClient PairClient(const std::string& base, HttpClient& inviter, std::string_view device_name) {
  auto code = inviter.Post("/api/v1/auth/pairing-code", "");
  std::string token = field(code, "token");
  if (code.status != 200 || token.empty())
    throw std::runtime_error("pairing-code: " + std::to_string(code.status) + " " + code.body);
  return pairWith(base, token, device_name);
}

}  // namespace korvel::testing
