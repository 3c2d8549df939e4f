/*
 * Pairs small JSON documents, written as a list of writer calls, with a Boost.JSON tree of the
 * same content. For each pair a fresh writer appends to an empty string, the tree goes through the
 * encoder, and the two strings must match. A new case needs both forms, with members in the same
 * order.
 */
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <functional>
#include <limits>

#include "httpx/json.hpp"
#include "httpx/json_writer.hpp"

using namespace korvel;

// The writer and EncodeJSON of the equivalent tree give the same bytes.
TEST(JSONWriter, SameBytesAsEncodeJSON) {
  namespace json = boost::json;
  struct Case {
    const char* name;
    std::function<void(httpx::JSONWriter&)> write;
    json::value tree;
  };
  const double inf = std::numeric_limits<double>::infinity();
  const Case cases[] = {
      {"empty object", [](auto& w) { w.BeginObject(), w.EndObject(); }, json::object{}},
      {"empty array", [](auto& w) { w.BeginArray(), w.EndArray(); }, json::array{}},
      {"scalars in an array",
       [&](httpx::JSONWriter& w) {
         w.BeginArray();
         // The unsigned value is the largest 64-bit one, past the range of Int. Infinity has no
         // JSON number form, so here only agreement between the two encoders is checked.
         w.Int(-3), w.Uint(18446744073709551615ULL), w.Double(0.5), w.Double(1.0), w.Double(inf);
         w.Bool(true), w.Null(), w.String("a<b>&\"\n\xFF");
         w.EndArray();
       },
       json::array{-3, 18446744073709551615ULL, 0.5, 1.0, inf, true, nullptr, "a<b>&\"\n\xFF"}},
      {"nested containers and members",
       [](httpx::JSONWriter& w) {
         w.BeginObject();
         w.Member("id", int64_t{7});
         w.Key("list");
         w.BeginArray();
         // Empty containers as siblings show whether commas survive a Begin and End with nothing
         // between.
         w.BeginObject(), w.EndObject();
         w.BeginArray(), w.EndArray();
         w.BeginObject(), w.Member("k", "v"), w.Member("b", false), w.EndObject();
         w.EndArray();
         w.Key("o");
         w.BeginObject(), w.Member("x", 1.52), w.EndObject();
         w.Member("s", std::string_view("é"));
         w.EndObject();
       },
       json::object{{"id", 7},
                    {"list", json::array{json::object{}, json::array{}, json::object{{"k", "v"}, {"b", false}}}},
                    {"o", json::object{{"x", 1.52}}},
                    {"s", "é"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got;
    httpx::JSONWriter w(got);
    c.write(w);
    // EncodeJSON ends its text with a newline and the writer does not.
    got += '\n';
    EXPECT_EQ(got, httpx::EncodeJSON(c.tree));
  }
}
