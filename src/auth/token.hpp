#pragma once
// Credentials: session and pairing tokens (32 random bytes, URL-safe base64
// without padding, 43 characters), short pairing codes (8 characters from an
// alphabet without look-alikes), and their SHA-256 hashes, which are all the
// database ever sees.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::auth {

// No I, L, O, U, 0 or 1: nothing to misread when typing a code from another screen.
inline constexpr std::string_view kCodeAlphabet = "ABCDEFGHJKMNPQRSTVWXYZ23456789";
inline constexpr size_t kTokenBytes = 32;
inline constexpr size_t kTokenLength = 43;
inline constexpr size_t kCodeLength = 8;

struct GeneratedToken {
  std::string raw;
  std::string hash;
};

// A fresh random token and its hash; fails only when the random source does.
Result<GeneratedToken> GenerateToken();

// SHA-256 of the bytes of raw, as 64 lower-case hex characters.
std::string HashToken(std::string_view raw);

// URL-safe base64 without "=" padding.
std::string Base64URL(std::string_view bytes);

// The 8 code characters (no dash) for 8 random bytes: each byte modulo 30.
std::string CodeFromBytes(const std::array<uint8_t, kCodeLength>& bytes);
// A fresh code of 8 characters, without the dash.
Result<std::string> GenerateShortCode();
// "ABCDEFGH" -> "ABCD-EFGH".
std::string DisplayCode(std::string_view code);

// What a user typed or scanned, made ready for Pair: trimmed; a text of at most
// 16 bytes is taken for a short code (dashes and spaces removed, upper-cased),
// a longer one for a full token (left as is, tokens being case-sensitive).
std::string NormalizePairingInput(std::string_view input);

}  // namespace korvel::auth
