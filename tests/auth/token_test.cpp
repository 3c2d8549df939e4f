// Credential formats, hashing and the normalisation of typed pairing input.
#include <gtest/gtest.h>

#include <set>

#include "auth/address.hpp"
#include "auth/cookie.hpp"
#include "auth/pair_request.hpp"
#include "auth/token.hpp"

namespace korvel::auth {
namespace {

// Pins down the text formats of tokens, hashes, short codes, pair requests, cookies and host
// addresses. Random output is checked for length, alphabet and repeats, while deterministic
// functions are compared with fixed vectors in tables. Nothing is shared between the tests, so a
// new case is just a new row.
TEST(Token, GeneratedTokensAreUrlSafeAndHashed) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = GenerateToken().value();
    ASSERT_EQ(t.raw.size(), kTokenLength);
    // These 64 characters leave out '+', '/' and '=', so a token can go into a query string
    // without escaping.
    EXPECT_EQ(t.raw.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos)
        << t.raw;
    EXPECT_EQ(t.hash, HashToken(t.raw));
    EXPECT_TRUE(seen.insert(t.raw).second);
  }
}

TEST(Token, HashAndBase64Vectors) {
  // These are the well-known SHA-256 vectors in lower-case hex; another digest or letter case
  // would no longer match hashes already stored.
  EXPECT_EQ(HashToken("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(HashToken(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  struct Case {
    std::string in, out;
  };
  // Short inputs show that padding is dropped: "f" gives "Zg", not "Zg==". The last two rows cover
  // the two URL-safe characters: FB EF BE splits into four groups of 62, each '-', and FF FF FF
  // into four of 63, each '_'.
  const Case cases[] = {{"", ""},
                        {"f", "Zg"},
                        {"fo", "Zm8"},
                        {"foo", "Zm9v"},
                        {"foob", "Zm9vYg"},
                        {"\xfb\xff", "-_8"},
                        {"\xfb\xef\xbe", "----"},
                        {"\xff\xff\xff", "____"}};
  for (const auto& c : cases) EXPECT_EQ(Base64URL(c.in), c.out) << c.out;
}

TEST(Token, ShortCodes) {
  // The result fits each byte taken modulo 30 as an index: 0, 30 and 60 give A, 29 and 59 give 9,
  // and 255 = 8 * 30 + 15 gives S.
  EXPECT_EQ(CodeFromBytes({0, 1, 29, 30, 59, 60, 255, 14}), "AB9A9ASR");
  for (int i = 0; i < 50; ++i) {
    auto c = GenerateShortCode().value();
    ASSERT_EQ(c.size(), kCodeLength);
    EXPECT_EQ(c.find_first_not_of(kCodeAlphabet), std::string::npos) << c;
  }
  EXPECT_EQ(DisplayCode("ABCDEFGH"), "ABCD-EFGH");
}

TEST(Token, NormalizePairingInput) {
  // Mixed case, a dash and an underscore are all in here, so treating the token as a code would
  // visibly damage it.
  const std::string token = "aBcD-efGh_ijklmnopqrstuvwxyz0123456789ABCDE";  // 43 characters
  struct Case {
    std::string in, out;
  };
  // Length picks the branch: up to 16 bytes the input is a code, which loses spaces and dashes and
  // goes to upper case; longer input is only trimmed. A code's length is not checked, so "a-b c-d"
  // passes as "ABCD".
  const Case cases[] = {
      {"abcd efgh", "ABCDEFGH"},
      {"ABCD-EFGH", "ABCDEFGH"},
      {"abcdefgh", "ABCDEFGH"},
      {"  abcd-efgh\n", "ABCDEFGH"},
      {"a-b c-d", "ABCD"},
      {"", ""},
      {"   ", ""},
      {"1234567890abcdef", "1234567890ABCDEF"},    // 16 bytes: still a code
      {"1234567890abcdefg", "1234567890abcdefg"},  // 17 bytes: a token, untouched
      {" \t" + token + " ", token},                // tokens stay case-sensitive
  };
  for (const auto& c : cases) EXPECT_EQ(NormalizePairingInput(c.in), c.out) << "input: " << c.in;
}

TEST(Token, ParsePairRequest) {
  struct Case {
    std::string body;
    bool ok;
    std::string token, name;
  };
  // A null device_name counts as absent, but a null or empty token is refused. The token comes
  // back as typed, dash included: normalising is a separate step.
  const Case cases[] = {
      {R"({"token":"abcd-efgh","device_name":"Tablette"})", true, "abcd-efgh", "Tablette"},
      {R"({"token":"x"})", true, "x", ""},
      {R"({"token":"x","device_name":null,"extra":[1,2]})", true, "x", ""},
      {R"({"token":""})", false},
      {R"({"device_name":"a"})", false},
      {R"({"token":null})", false},
      {R"({"token":12})", false},
      {R"({"token":"x","device_name":5})", false},
      {R"(["token"])", false},
      {R"("token")", false},
      {"", false},
      {"{", false},
  };
  for (const auto& c : cases) {
    auto r = ParsePairRequest(c.body);
    ASSERT_EQ(r.has_value(), c.ok) << c.body;
    if (r) {
      EXPECT_EQ(r->token, c.token);
      EXPECT_EQ(r->device_name, c.name);
    }
  }
}

TEST(Cookie, AttributesAndChannelName) {
  EXPECT_EQ(cookieNameForChannel("dev"), "kr_session_dev");
  EXPECT_EQ(cookieNameForChannel("stable"), "kr_session");
  EXPECT_EQ(cookieNameForChannel("anything"), "kr_session");
  const std::string& n = SessionCookieName();
  // The expected text starts with the current cookie name, so the test holds on either channel.
  // Max-Age is one year: 365 * 86400 = 31536000 seconds.
  EXPECT_EQ(SessionCookie("TOK", false), n + "=TOK; Path=/; Max-Age=31536000; HttpOnly; SameSite=Lax");
  EXPECT_EQ(SessionCookie("TOK", true), n + "=TOK; Path=/; Max-Age=31536000; HttpOnly; Secure; SameSite=Lax");
  // Max-Age=0 makes the browser drop the cookie, which works only if name and path match those it
  // was set with.
  EXPECT_EQ(ClearSessionCookie(false), n + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Lax");
}

TEST(Address, HostsAndLoopback) {
  struct Split {
    std::string in, host;
  };
  // A bare "::1" has colons but no port, so cutting at the last colon would spoil it.
  const Split splits[] = {
      {"127.0.0.1:5000", "127.0.0.1"}, {"[::1]:80", "::1"}, {"::1", "::1"}, {"10.0.0.2", "10.0.0.2"}, {"", ""},
      {"[fe80::1]", "fe80::1"}};
  for (const auto& s : splits) EXPECT_EQ(HostPart(s.in), s.host) << s.in;

  struct Ip {
    std::string in;
    bool ip, loopback, unspecified;
  };
  const Ip ips[] = {
      {"127.0.0.1", true, true, false},
      {"127.8.9.10", true, true, false},
      {"::1", true, true, false},
      {"::ffff:127.0.0.1", true, true, false},
      {"10.1.2.3", true, false, false},
      {"0.0.0.0", true, false, true},
      {"::", true, false, true},
      {"localhost", false, false, false},
      {"", false, false, false},
      {"127.0.0.1:80", false, false, false},
      {"fe80::1%eth0", false, false, false},
  };
  for (const auto& c : ips) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(IsIP(c.in), c.ip);
    EXPECT_EQ(IsLoopbackIP(c.in), c.loopback);
    EXPECT_EQ(IsUnspecifiedIP(c.in), c.unspecified);
  }

  struct Host {
    std::string in;
    bool loopback;
  };
  // The whole host must match: "127.0.0.1.evil.example" starts like a loopback address but is a
  // name someone else can own. A port that is not a number fails the header too.
  const Host hosts[] = {
      {"127.0.0.1", true},
      {"127.0.0.1:8787", true},
      {"localhost:8787", true},
      {"LocalHost", true},
      {"[::1]:8787", true},
      {"[::1]", true},
      {"evil.example:8787", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {"192.168.1.5:8787", false},
      {"", false},
      {"127.0.0.1:80x", false},
      {"[::1]x", false},
  };
  for (const auto& h : hosts) EXPECT_EQ(IsLoopbackHostHeader(h.in), h.loopback) << h.in;
}

}  // namespace
}  // namespace korvel::auth
