/*
 * Pins the exact text of the JSON encoder: escapes, key order, number form and the treatment of
 * ill-formed UTF-8. Boost.JSON is the yardstick, both by parsing the output back and by supplying
 * the expected escapes for ASCII. EncodeJSON ends its text with a newline, while AppendJSONString
 * adds just the quoted string to a buffer.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <limits>

#include "httpx/json.hpp"

using namespace korvel;

TEST(EncodeJSON, Cases) {
  namespace json = boost::json;
  struct Case {
    const char* name;
    json::value in;
    std::string want;
  };
  const Case cases[] = {
      {"markup escaped in values and keys", json::object{{"<b>", "a & <i>"}},
       "{\"\\u003cb\\u003e\":\"a \\u0026 \\u003ci\\u003e\"}\n"},
      {"key order kept", json::object{{"z", 1}, {"a", 2}}, "{\"z\":1,\"a\":2}\n"},
      {"doubles in plain form", json::array{0.5, 1.0, 1.52, -0.02}, "[0.5,1,1.52,-0.02]\n"},
      {"non-finite as null", json::array{std::numeric_limits<double>::infinity()}, "[null]\n"},
      {"control characters and quotes", json::value("a\"\n\x01"), "\"a\\\"\\n\\u0001\"\n"},
      {"nested and empty", json::object{{"a", json::array{}}, {"b", json::object{}}, {"c", nullptr}, {"d", true}},
       "{\"a\":[],\"b\":{},\"c\":null,\"d\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = httpx::EncodeJSON(c.in);
    EXPECT_EQ(got, c.want);
    // Whatever the escaping, the text must read back as the same value
    // (numbers aside: "1" reads back as an integer).
    std::string name = c.name;
    // Rows are left out by words in their names, so renaming one changes whether it is read back.
    if (name.find("doubles") == std::string::npos && name.find("non-finite") == std::string::npos) {
      EXPECT_EQ(json::parse(got), c.in);
    }
  }
}

TEST(EncodeJSON, IllFormedUTF8BecomesReplacementCharacters) {
  namespace json = boost::json;
  const std::string R = "\xEF\xBF\xBD";  // U+FFFD
  struct Case {
    const char* name;
    std::string in, want;
  };
  // The number of marks follows one rule: a valid start that is cut short gives a single mark for
  // all its bytes, so E6 BC gives one, while bytes that can never form a character give one each,
  // so ED A0 80 gives three.
  const Case cases[] = {
      {"well-formed kept as is", "Café 漫画 \xF0\x9F\x93\x96", "Café 漫画 \xF0\x9F\x93\x96"},
      {"stray byte", "Bad\xFFName", "Bad" + R + "Name"},
      {"lone continuation",
       "a\x80"
       "b",
       "a" + R + "b"},
      {"truncated at the end", "ab\xE6\xBC", "ab" + R},
      {"truncated before ASCII: one mark, the ASCII kept", "\xE6\xBCx", R + "x"},
      {"overlong form, byte by byte", "\xC0\xAF", R + R},
      {"surrogate", "\xED\xA0\x80", R + R + R},
      {"above U+10FFFF", "\xF4\x90\x80\x80", R + R + R + R},
      {"latin-1 text", "Pok\xE9mon", "Pok" + R + "mon"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same text is used as key and as value, so both must be repaired in the same way.
    const json::object in{{c.in, c.in}};
    const std::string got = httpx::EncodeJSON(in);
    boost::system::error_code ec;
    // The overload with an error code reports bad output as a failed check instead of throwing out
    // of the loop.
    json::value back = json::parse(got, ec);  // Boost refuses ill-formed UTF-8
    ASSERT_FALSE(ec) << got;
    EXPECT_EQ(back, (json::object{{c.want, c.want}}));
  }
}

// The code and message sit under a single error key; the status is set on the response and not
// repeated in the body.
TEST(WriteError, EnvelopeShape) {
  auto r = httpx::WriteError(400, "invalid_id", "Identifiant invalide");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
  EXPECT_EQ(r.body, "{\"error\":{\"code\":\"invalid_id\",\"message\":\"Identifiant invalide\"}}\n");
}

// The hand-written escaping must match Boost's serializer byte for byte (with
// <, > and & on top), for every byte value, alone and amid text.
TEST(EncodeJSON, EscapingMatchesBoostForEveryByte) {
  namespace json = boost::json;
  // The counter is an int because a one-byte type could never reach 256 and the loop would not
  // end.
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    // The count-and-character constructor keeps byte 0 as content, where a C string would stop at
    // it. The z that follows is no continuation byte, so every byte from 0x80 up is ill-formed
    // here.
    const std::string text = "a" + std::string(1, static_cast<char>(b)) + "z";
    std::string want = json::serialize(json::value(text));
    std::string escaped;
    for (char c : want) {
      if (c == '<') escaped += "\\u003c";
      else if (c == '>') escaped += "\\u003e";
      else if (c == '&') escaped += "\\u0026";
      else escaped += c;
    }
    std::string got;
    httpx::AppendJSONString(got, text);
    // Boost's output is the reference only below 0x80; from there on the expected text is the same
    // for every byte, with one replacement character between a and z.
    if (b < 0x80) EXPECT_EQ(got, escaped);
    else EXPECT_EQ(got, "\"a\xEF\xBF\xBDz\"");  // a lone high byte is ill-formed
  }
}
