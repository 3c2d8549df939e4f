// The rules every release passes before anything of it is used: version
// order, the version text, signatures, addresses, and the archive's member.
#include <gtest/gtest.h>

#include "release_support.hpp"
#include "update/manifest.hpp"
#include "update/release_archive.hpp"

namespace korvel::update {
namespace {

using testing::SigningKey;

TEST(Version, OrderFollowsTheVersionRules) {
  struct Case {
    std::string_view current, latest;
    bool newer;
  };
  // Parts compare as numbers, so 10 is above 2 and 0.8.11 is above 0.8.2. Missing parts count as
  // zero: v1.2 equals 1.2.0, and 1 means 1.0.0. A leading v and surrounding spaces are ignored.
  const Case cases[] = {
      {"0.8.11", "0.9.0", true},    {"0.8.11", "0.8.11", false}, {"0.8.11", "0.8.2", false},
      {"1.2.0", "v1.2", false},     {"1.2.0", " 1.2.1 ", true},  {"1.2.0", "1.2.3-beta", false},
      {"1.2.0", "1.2.3.4", false},  {"0.8.11", "1", true},        {"2.0.0", "10.0.0", true},
      {"0.8.11", "x.y.z", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.current) + " -> " + std::string(c.latest));
    EXPECT_EQ(IsNewer(c.current, c.latest), c.newer);
  }
  EXPECT_EQ(parseVersion("1.2.3.4"), (std::array<long long, 3>{1, 2, 0}));
}

// This check is stricter than the comparison above: v1.2 can be ordered but is not a plain
// version. Empty parts are refused too, which rules out "..", and a slash is never accepted.
TEST(Version, OnlyDigitsAndDotsGoIntoAFileName) {
  const std::pair<std::string_view, bool> cases[] = {
      {"0.9.0", true},  {"10", true},       {"1.2.3.4", true}, {"", false},       {"../../x", false},
      {"0.9/..", false}, {"0.9.0/", false}, {"..", false},     {"1..2", false},   {".1", false},
      {"1.", false},    {"v1.2", false},    {"1.2-rc", false}, {"1 .2", false},
  };
  for (const auto& [text, ok] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(IsPlainVersion(text), ok);
  }
  // The other required fields are present, so the version text is the only reason left to refuse,
  // and the message confirms it.
  auto m = ParseManifest(R"({"version":"0.9/../../0","url":"https://x/a.tar.gz","sha256":"ab"})");
  ASSERT_FALSE(m);
  EXPECT_NE(m.error().message.find("only digits and dots"), std::string::npos) << m.error().message;
}

TEST(Manifest, RequiredFields) {
  // Only sha256 is absent here, yet the message lists all three required fields.
  auto m = ParseManifest(R"({"version":"0.9.0","url":"https://x/a.tar.gz","notes":"n"})");
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().message, "update manifest missing required fields (version/url/sha256)");
  EXPECT_FALSE(ParseManifest("[1]"));
  // Unknown fields such as x are ignored, so a manifest may gain fields without breaking this
  // parser. The two-character sha256 also passes: parsing does not check the length of the digest.
  auto ok = ParseManifest(R"({"version":"0.9.0","url":"https://x/a.tar.gz","sha256":"ab","notes":"n","x":1})");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->notes, "n");
}

TEST(Signature, OnlyTheReleaseKeyOverTheExactBytes) {
  SigningKey maker, other;
  const std::string text = R"({"version":"0.9.0"})";
  struct Case {
    std::string name, key, message, signature;
    bool ok;
  };
  // Each failing row departs from the first in one respect. A single added space is enough to
  // fail, so the signature must be checked over the bytes as received, before any parsing or
  // reformatting. SigningKey::Sign ends its text with a newline, so the first row also shows that
  // a trailing newline is accepted.
  const Case cases[] = {
      {"maker's signature", maker.PublicHex(), text, maker.Sign(text), true},
      {"another key's signature", maker.PublicHex(), text, other.Sign(text), false},
      {"bytes changed after signing", maker.PublicHex(), text + " ", maker.Sign(text), false},
      {"not base64", maker.PublicHex(), text, "%%%%", false},
      {"empty signature", maker.PublicHex(), text, "", false},
      {"malformed key", "abcd", text, maker.Sign(text), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(VerifySignature(c.key, c.message, c.signature).has_value(), c.ok);
  }
}

TEST(Address, HttpsOnlyUnlessLoopbackIsAllowedForTests) {
  struct Case {
    std::string_view url;
    bool allowLoopback, ok;
  };
  // The flag widens the rule only for http to a loopback address, in IPv4 or bracketed IPv6 form.
  // Plain http to another host, other schemes and relative addresses stay refused with the flag
  // on.
  const Case cases[] = {
      {"https://maker.example/updates/latest.json", false, true},
      {"http://maker.example/updates/latest.json", false, false},
      {"http://maker.example/updates/latest.json", true, false},
      {"http://127.0.0.1:8080/latest.json", false, false},
      {"http://127.0.0.1:8080/latest.json", true, true},
      {"http://[::1]:8080/latest.json", true, true},
      {"ftp://maker.example/a", true, false},
      {"file:///etc/passwd", true, false},
      {"/relative", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = CheckAddress(c.url, c.allowLoopback);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!r) {
      EXPECT_NE(r.error().message.find("refused"), std::string::npos);
    }
  }
  EXPECT_EQ(SignatureURL("https://m.example/latest.json"), "https://m.example/latest.json.sig");
  // The suffix belongs to the path, so it goes before the query string, which is kept.
  EXPECT_EQ(SignatureURL("https://m.example/latest.json?c=1"), "https://m.example/latest.json.sig?c=1");
}

TEST(ReleaseArchive, TakesOnlyTheKorvelMember) {
  // 70000 is no multiple of 512: the data ends 368 bytes into its last block and 144 bytes of
  // padding follow. A reader that does not skip them misses the header of the member after lib/x.
  const std::string big(70000, 'b');
  struct Case {
    std::string name;
    std::string archive;
    std::string want;  // empty: an error
  };
  // The name must be korvel or ./korvel exactly; a file called korvel under any other folder does
  // not count.
  const Case cases[] = {
      {"alone", testing::TarGz({{"korvel", "new program"}}), "new program"},
      {"after others, with ./", testing::TarGz({{"README", "r"}, {"lib/x", big}, {"./korvel", big}}), big},
      {"a look-alike path is not it", testing::TarGz({{"../korvel", "evil"}, {"bin/korvel", "x"}}), ""},
      {"none", testing::TarGz({{"README", "r"}}), ""},
      {"not gzip", "plain text", ""},
      {"cut short", testing::TarGz({{"korvel", big}}).substr(0, 200), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ExecutableFromArchive(c.archive);
    if (c.want.empty()) {
      EXPECT_FALSE(r);
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    }
  }
}

}  // namespace
}  // namespace korvel::update
