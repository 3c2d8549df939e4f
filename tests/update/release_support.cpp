/*
 * Builds signed releases for the update tests without any outside tool. A SigningKey makes a
 * throwaway Ed25519 pair whose public half StampedCopy writes into a copy of the program, so that
 * the copy accepts manifests signed by the private half. TarGz packs the program, Sha256Hex gives
 * the digest of the archive, and ManifestJSON joins digest, address and version into the text to
 * sign. The signature covers exact bytes, so the served manifest must be the very string passed to
 * Sign.
 */
#include "release_support.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <boost/json.hpp>
#include <cstring>
#include <fstream>

#include "version/version.hpp"

namespace korvel::testing {

namespace {

// Writes two lowercase digits per byte, high half first: the byte 175 becomes "af".
std::string hex(const unsigned char* p, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[p[i] >> 4];
    out += kHex[p[i] & 15];
  }
  return out;
}

// Every place the marked text sits (the debug information may hold a copy of it).
std::vector<size_t> findAll(const std::string& hay, std::string_view needle) {
  std::vector<size_t> out;
  // The search resumes one character after each match, so repeated markers are all found.
  for (size_t at = hay.find(needle); at != std::string::npos; at = hay.find(needle, at + 1)) out.push_back(at);
  EXPECT_FALSE(out.empty()) << "marker " << needle << " not found";
  return out;
}

}  // namespace

// The context is needed only to generate the pair; the key itself lives on in key_ until the
// destructor frees it, which is why the class cannot be copied.
SigningKey::SigningKey() {
  EVP_PKEY* k = nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
  EVP_PKEY_keygen_init(ctx);
  EVP_PKEY_keygen(ctx, &k);
  EVP_PKEY_CTX_free(ctx);
  key_ = k;
}

SigningKey::~SigningKey() { EVP_PKEY_free(static_cast<EVP_PKEY*>(key_)); }

// An Ed25519 public key is 32 bytes, hence the 64 characters that StampedCopy insists on.
std::string SigningKey::PublicHex() const {
  unsigned char raw[32];
  size_t n = sizeof raw;
  EVP_PKEY_get_raw_public_key(static_cast<EVP_PKEY*>(key_), raw, &n);
  return hex(raw, n);
}

std::string SigningKey::Sign(std::string_view message) const {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so no digest is named and the message is signed in one call instead
  // of being fed in pieces.
  EVP_DigestSignInit(md, nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_));
  unsigned char sig[64];
  size_t n = sizeof sig;
  EVP_DigestSign(md, sig, &n, reinterpret_cast<const unsigned char*>(message.data()), message.size());
  EVP_MD_CTX_free(md);
  // 64 signature bytes encode to 88 characters, and EVP_EncodeBlock adds a terminating zero that
  // len does not count.
  unsigned char b64[100];
  int len = EVP_EncodeBlock(b64, sig, static_cast<int>(n));
  return std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len)) + "\n";
}

std::string TarGz(const std::vector<std::pair<std::string, std::string>>& entries) {
  std::string tar;
  for (const auto& [name, data] : entries) {
    char h[512] = {};
    // The header starts zeroed and at most 99 characters are copied, so the name stays terminated;
    // longer names are cut.
    std::strncpy(h, name.c_str(), 99);
    std::snprintf(h + 100, 8, "%07o", 0755);
    std::snprintf(h + 108, 8, "%07o", 0);
    std::snprintf(h + 116, 8, "%07o", 0);
    // Sizes are octal text: 70000 is written as 00000210560.
    std::snprintf(h + 124, 12, "%011llo", static_cast<unsigned long long>(data.size()));
    std::snprintf(h + 136, 12, "%011o", 0);
    h[156] = '0';
    std::memcpy(h + 257, "ustar\0" "00", 8);
    // The tar checksum is defined with its own field read as eight spaces, so they must be in
    // place before the sum. The digits and their zero then overwrite seven of them and leave the
    // last space.
    std::memset(h + 148, ' ', 8);
    unsigned sum = 0;
    for (unsigned char c : h) sum += c;
    std::snprintf(h + 148, 8, "%06o", sum);
    tar.append(h, 512);
    tar += data;
    // Pads the data to a full block; the outer remainder gives 0 and not 512 when the size is
    // already a multiple.
    tar.append((512 - data.size() % 512) % 512, '\0');
  }
  // Two zero blocks mark the end of a tar archive.
  tar.append(1024, '\0');
  z_stream z{};
  // Adding 16 to the window bits selects a gzip wrapper instead of a zlib one.
  deflateInit2(&z, 1, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // With room for the worst case, a single deflate call with Z_FINISH completes the stream; the
  // string is cut to the real length afterwards.
  std::string out(deflateBound(&z, tar.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(tar.data());
  z.avail_in = static_cast<uInt>(tar.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::string Sha256Hex(std::string_view bytes) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  return hex(md, n);
}

std::string ManifestJSON(std::string_view version, std::string_view url, std::string_view sha256,
                         std::string_view notes) {
  boost::json::object o{{"version", version}, {"url", url}, {"sha256", sha256}};
  if (!notes.empty()) o["notes"] = notes;
  return boost::json::serialize(o);
}

void StampedCopy(const std::filesystem::path& from, const std::filesystem::path& to, std::string_view keyHex,
                 std::string_view version) {
  std::string bytes = ReadFile(from);
  ASSERT_FALSE(bytes.empty()) << from;
  const std::string keyMarker = "korvel-release-key:";
  ASSERT_EQ(keyHex.size(), 64u);
  // The key replaces exactly 64 bytes, so nothing in the executable moves and its internal offsets
  // stay valid. Each occurrence is changed, since the text alone does not tell which one the
  // program reads.
  for (size_t k : findAll(bytes, keyMarker)) bytes.replace(k + keyMarker.size(), 64, keyHex);
  if (!version.empty()) {
    const std::string current = "korvel-version:" + std::string(version::Version);
    ASSERT_EQ(version.size(), version::Version.size());
    // The marker searched for includes the current version, so the replacement starts at its end
    // minus the version length and leaves the prefix alone.
    for (size_t v : findAll(bytes, current)) bytes.replace(v + current.size() - version.size(), version.size(), version);
  }
  std::ofstream(to, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // The stream above is a temporary, closed at the end of its statement, so the file is complete
  // before it becomes executable.
  std::filesystem::permissions(to, std::filesystem::perms::owner_all);
}

// For example 0.8.11 becomes 9.8.11, which fits the slot that StampedCopy overwrites.
std::string NewerSameLength(std::string_view v) {
  std::string out(v);
  out[0] = '9';
  return out;
}

}  // namespace korvel::testing
