#pragma once
// What the maker publishes about a release: the manifest (version, archive
// address, its SHA-256, notes), signed with the maker's Ed25519 key. Nothing
// in it is trusted before the signature over its exact bytes checks out.
#include <array>
#include <string>
#include <string_view>

#include "util/result.hpp"

namespace korvel::update {

struct Manifest {
  std::string version;
  std::string url;     // the release archive (.tar.gz holding the korvel executable)
  std::string sha256;  // of the archive, lower-case hexadecimal
  std::string notes;
};

// Major, minor, patch: "v" and white space dropped, parts that are not whole
// numbers count as 0, the third part keeps any further dots ("1.2.3.4" is 1.2.0).
std::array<long long, 3> parseVersion(std::string_view text);
// latest is strictly newer than current.
bool IsNewer(std::string_view current, std::string_view latest);
// Digits and dots only, starting and ending with a digit: the version text
// becomes part of a file name.
bool IsPlainVersion(std::string_view text);

// Decodes the manifest's JSON (the bytes already verified).
Result<Manifest> ParseManifest(std::string_view text);

// The Ed25519 signature (base64 text, white space ignored) of message under
// the public key (64 hexadecimal characters). An error names what is wrong.
Result<void> VerifySignature(std::string_view publicKeyHex, std::string_view message, std::string_view signatureBase64);

// https:// always; http:// only to a loopback host, and only when allowed
// (tests). The error says why the address is refused.
Result<void> CheckAddress(std::string_view url, bool allowLoopbackHTTP);

// Where the signature of the manifest at url is published: the same address
// with ".sig" added to its path.
std::string SignatureURL(std::string_view manifestURL);

}  // namespace korvel::update
