/*
 * Checks what an update announces: the JSON manifest, the Ed25519 signature over it, the addresses
 * to follow and whether a version is newer. The functions keep no state and do not enforce an
 * order among themselves: ParseManifest looks at no signature, so a caller must run
 * VerifySignature itself, on the exact bytes that were signed. Refusals come back as error
 * results, except in version comparison, where an unreadable part counts as 0.
 */
#include "update/manifest.hpp"

#include <openssl/evp.h>

#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <cctype>
#include <memory>
#include <vector>

namespace korvel::update {

namespace json = boost::json;

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

long long wholeNumber(std::string_view s) {
  s = trim(s);
  // Fifteen digits always fit in a long long, so the sum below cannot overflow.
  if (s.empty() || s.size() > 15) return 0;
  long long n = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + (c - '0');
  }
  return n;
}

// A missing key and a value of another type both give an empty string, which ParseManifest treats
// as missing for its required fields.
std::string stringField(const json::object& o, std::string_view key) {
  if (auto* v = o.if_contains(key); v && v->is_string()) return std::string(v->as_string());
  return {};
}

Result<std::vector<unsigned char>> fromHex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // An even length also keeps hex[i + 1] in range below.
  if (hex.size() % 2) return Errorf("odd number of hexadecimal digits");
  std::vector<unsigned char> out;
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) return Errorf("not hexadecimal");
    // The first digit is the high half: "1f" gives 1 << 4 | 15 = 31.
    out.push_back(static_cast<unsigned char>(hi << 4 | lo));
  }
  return out;
}

// White space is dropped first, so a signature may end in a newline or be wrapped over lines.
Result<std::vector<unsigned char>> fromBase64(std::string_view text) {
  std::string clean;
  for (char c : text)
    if (!std::isspace(static_cast<unsigned char>(c))) clean += c;
  if (clean.empty() || clean.size() % 4) return Errorf("not base64");
  // EVP_DecodeBlock writes three bytes for every four characters, padding included, so out must
  // have the full size before the call.
  std::vector<unsigned char> out(clean.size() / 4 * 3);
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(clean.data()),
                          static_cast<int>(clean.size()));
  if (n < 0) return Errorf("not base64");
  // EVP_DecodeBlock counts the padding as zero bytes.
  size_t pad = clean.ends_with("==") ? 2 : clean.ends_with('=') ? 1 : 0;
  // A 64-byte signature is 88 characters ending in "==": 66 bytes are decoded and 2 taken off.
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace

std::array<long long, 3> parseVersion(std::string_view text) {
  text = trim(text);
  if (!text.empty() && text.front() == 'v') text.remove_prefix(1);
  std::array<long long, 3> out{0, 0, 0};
  for (size_t i = 0; i < 3 && !text.empty(); ++i) {
    // The third part takes all the remaining text. Parts that are absent stay 0, so "v1.10" gives
    // {1, 10, 0}.
    size_t dot = i < 2 ? text.find('.') : std::string_view::npos;
    out[i] = wholeNumber(text.substr(0, dot));
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Arrays compare part by part as numbers, so 1.10.0 is newer than 1.9.9; an equal version is not
// newer.
bool IsNewer(std::string_view current, std::string_view latest) { return parseVersion(latest) > parseVersion(current); }

// Dots may only stand between digits: "1.2" passes, while ".1", "1." and "1..2" do not.
bool IsPlainVersion(std::string_view text) {
  if (text.empty() || text.size() > 32 || text.front() == '.' || text.back() == '.') return false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '.' && i > 0 && text[i - 1] == '.') return false;
    if (c != '.' && (c < '0' || c > '9')) return false;
  }
  return true;
}

Result<Manifest> ParseManifest(std::string_view text) {
  boost::system::error_code ec;
  auto v = json::parse(text, ec);
  if (ec) return Errorf("parse update manifest: {}", ec.message());
  if (!v.is_object()) return Errorf("parse update manifest: not a JSON object");
  const auto& o = v.as_object();
  // Filled by position, so this order must follow the members of Manifest. An absent notes field
  // is accepted and stays empty.
  Manifest m{stringField(o, "version"), stringField(o, "url"), stringField(o, "sha256"), stringField(o, "notes")};
  if (m.version.empty() || m.url.empty() || m.sha256.empty())
    return Errorf("update manifest missing required fields (version/url/sha256)");
  if (!IsPlainVersion(m.version))
    return Errorf("update manifest version {:?} refused: only digits and dots are allowed", m.version);
  return m;
}

Result<void> VerifySignature(std::string_view publicKeyHex, std::string_view message, std::string_view signatureBase64) {
  auto key = fromHex(publicKeyHex);
  if (!key || key->size() != 32) return Errorf("the release key built into this program is malformed");
  auto sig = fromBase64(signatureBase64);
  if (!sig || sig->size() != 64) return Errorf("update manifest signature is not a base64 Ed25519 signature");
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key->data(), key->size()), EVP_PKEY_free);
  if (!pkey) return Errorf("the release key built into this program is malformed");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Ed25519 does its own hashing, so no digest is named here and the message has to go through a
  // single EVP_DigestVerify call.
  if (!md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, pkey.get()) != 1)
    return Errorf("signature check could not start");
  // Only 1 means a match; 0 and negative results are both refused.
  if (EVP_DigestVerify(md.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(message.data()),
                       message.size()) != 1)
    return Errorf("update manifest signature does not match the release key: manifest refused");
  return {};
}

Result<void> CheckAddress(std::string_view url, bool allowLoopbackHTTP) {
  auto u = boost::urls::parse_absolute_uri(url);
  if (!u) return Errorf("address {:?} refused: not an absolute address", url);
  const auto scheme = u->scheme_id();
  if (scheme == boost::urls::scheme::https && !u->host().empty()) return {};
  if (scheme == boost::urls::scheme::http && allowLoopbackHTTP) {
    const auto host = u->host();
    // The whole host is compared, so a longer name that merely begins with localhost is refused.
    // An IPv6 host keeps its brackets here.
    if (host == "127.0.0.1" || host == "[::1]" || host == "localhost") return {};
  }
  return Errorf("address {:?} refused: only https:// addresses are followed for updates", url);
}

std::string SignatureURL(std::string_view manifestURL) {
  // The suffix belongs to the path, ahead of any query or fragment: "m.json?x=1" becomes
  // "m.json.sig?x=1". With neither present, cut is npos and the whole address is taken.
  const size_t cut = manifestURL.find_first_of("?#");
  std::string out(manifestURL.substr(0, cut));
  out += ".sig";
  if (cut != std::string_view::npos) out += manifestURL.substr(cut);
  return out;
}

}  // namespace korvel::update
