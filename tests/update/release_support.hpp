#pragma once
// Releases made in the test: an Ed25519 key pair, signed manifests, .tar.gz
// archives, and copies of the korvel binary stamped with another release key
// or version.
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/temp_dir.hpp"  // ReadFile

namespace korvel::testing {

class SigningKey {
 public:
  SigningKey();  // a fresh Ed25519 key pair
  ~SigningKey();
  SigningKey(const SigningKey&) = delete;
  SigningKey& operator=(const SigningKey&) = delete;
  std::string PublicHex() const;  // 64 hexadecimal characters
  std::string Sign(std::string_view message) const;  // base64 signature

 private:
  void* key_ = nullptr;  // EVP_PKEY
};

// A gzip-compressed ustar archive of the entries (name, bytes), regular files.
std::string TarGz(const std::vector<std::pair<std::string, std::string>>& entries);
std::string Sha256Hex(std::string_view bytes);
std::string ManifestJSON(std::string_view version, std::string_view url, std::string_view sha256,
                         std::string_view notes = "");

// Copies the binary at from to to (executable), with the release key slot set
// to keyHex and, when version is not empty, the version text replaced by
// version (same length as the built one). Fails the test when a marker is
// not found exactly once.
void StampedCopy(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view keyHex,
                 std::string_view version = {});
// A version newer than v and of the same length: its first digit made 9.
std::string NewerSameLength(std::string_view v);

}  // namespace korvel::testing
