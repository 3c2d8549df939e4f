// Everything a pairing client controls: the typed or scanned code, the pair
// request body, the session cookie header, the Origin and Host headers and
// the client address text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "auth/address.hpp"
#include "auth/cookie.hpp"
#include "auth/guards.hpp"
#include "auth/pair_request.hpp"
#include "auth/token.hpp"
#include "http/types.hpp"

using namespace korvel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // A short result is a clean code form: no dash, no space, no lower case.
  std::string once = auth::NormalizePairingInput(in);
  if (once.size() > in.size()) __builtin_trap();
  if (once.size() <= 16)
    for (char c : once)
      if (c == '-' || c == ' ' || (c >= 'a' && c <= 'z')) __builtin_trap();
  if (auth::HashToken(once).size() != 64) __builtin_trap();

  if (auto req = auth::ParsePairRequest(in); req && req->token.empty()) __builtin_trap();

  http::Request r;
  r.headers.Add("Cookie", in);
  if (auto v = r.Cookie(auth::SessionCookieName()); v && v->find(';') != std::string::npos) __builtin_trap();

  // Split the input in two for the header pairs.
  size_t cut = size ? data[0] % (size + 1) : 0;
  std::string_view a = in.substr(0, cut), b = in.substr(cut);
  (void)auth::SameOrigin(a, b);
  (void)auth::IsLoopbackHostHeader(in);
  std::string host = auth::HostPart(in);
  if (host.size() > in.size()) __builtin_trap();
  if (auth::IsLoopbackIP(host) && !auth::IsIP(host)) __builtin_trap();
  return 0;
}
