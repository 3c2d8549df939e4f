/*
 * Makes the secrets used for pairing and sessions and brings typed ones back to the form that was
 * hashed. Random bytes become either a base64 token or a short code; only the hash of that text is
 * meant for storage, so lookups hash the client's input the same way.
 */
#include "auth/token.hpp"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "util/text.hpp"

namespace korvel::auth {

namespace {

Result<void> randomBytes(uint8_t* out, size_t n) {
  if (RAND_bytes(out, static_cast<int>(n)) != 1) return Errorf("read random bytes: RAND_bytes failed");
  return {};
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Four characters per three bytes, rounded up: 32 bytes give (128 + 2) / 3 = 43.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  // Going through uint8_t keeps bytes from 0x80 up from being sign-extended and spilling ones into
  // the neighbouring bytes of v.
  auto at = [&](size_t k) { return static_cast<uint32_t>(static_cast<uint8_t>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8 | at(i + 2);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  // A rest of one byte takes two characters, a rest of two takes three. A 32-byte token is ten
  // full groups and two bytes: 40 + 3 characters.
  if (bytes.size() - i == 1) {
    uint32_t v = at(i) << 16;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
  } else if (bytes.size() - i == 2) {
    uint32_t v = at(i) << 16 | at(i + 1) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
  }
  return out;
}

std::string HashToken(std::string_view raw) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(raw.data(), raw.size(), md, &len, EVP_sha256(), nullptr);
  return util::HexLower(md, len);
}

Result<GeneratedToken> GenerateToken() {
  std::array<uint8_t, kTokenBytes> b{};
  TRY(randomBytes(b.data(), b.size()));
  GeneratedToken t;
  t.raw = Base64URL(std::string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  // The hash covers the encoded text, not the random bytes, because the text is what a client
  // sends back.
  t.hash = HashToken(t.raw);
  return t;
}

std::string CodeFromBytes(const std::array<uint8_t, kCodeLength>& bytes) {
  std::string code;
  code.reserve(kCodeLength);
  // Byte 200 gives 200 % 30 = 20, the letter Y.
  for (uint8_t b : bytes) code += kCodeAlphabet[b % kCodeAlphabet.size()];
  return code;
}

Result<std::string> GenerateShortCode() {
  std::array<uint8_t, kCodeLength> b{};
  TRY(randomBytes(b.data(), b.size()));
  return CodeFromBytes(b);
}

std::string DisplayCode(std::string_view code) {
  if (code.size() <= 4) return std::string(code);
  return std::string(code.substr(0, 4)) + "-" + std::string(code.substr(4));
}

std::string NormalizePairingInput(std::string_view input) {
  while (!input.empty() && isSpace(input.front())) input.remove_prefix(1);
  while (!input.empty() && isSpace(input.back())) input.remove_suffix(1);
  // Measured after trimming but before dashes are dropped. "abcd-efgh" has 9 bytes and becomes
  // "ABCDEFGH", the undashed form whose hash was stored.
  if (input.size() > 16) return std::string(input);
  std::string out;
  out.reserve(input.size());
  for (char c : input) {
    if (c == '-' || c == ' ') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

}  // namespace korvel::auth
