#include "textnorm/textnorm.hpp"

#include <gtest/gtest.h>

namespace korvel::textnorm {
namespace {

TEST(Normalize, Table) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"  Pokémon   Noir ", "pokemon noir"},
      {"L'Été", "l'ete"},
      {"", ""},
      {" \t\n\u3000 ", ""},
      {"Re:Zero", "re:zero"},
      {"Straße Øl Łódź", "straße øl łodz"},  // letters that do not decompose stay
      {"ＡＢＣ", "ａｂｃ"},                  // full-width not folded, only lowered
      {"a\u00A0b\u2003c", "a b c"},          // non-breaking and em spaces split words
      {"Ça\u0301", "ca"},                    // combining accent on its own is removed too
      {"ÉCLAIR", "eclair"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Normalize(c.in), c.out);
  }
}

TEST(Normalize, InvalidUtf8DoesNotCrash) {
  std::string bad = "Ab\xff\xfe cd";
  auto n = Normalize(bad);
  EXPECT_NE(n.find("cd"), std::string::npos);
}

TEST(MatchScore, WorkedScores) {
  struct Case {
    std::string_view q, t;
    double score;
  };
  const Case cases[] = {
      {"night train", "night train", 100},
      {"night", "night train", 90},
      {"train", "night train", 80},
      {"one", "someone", 80},
      {"trian night", "night train", 70},
      {"nihgt", "night train", 70},
      {"night express", "night train", 35},
      {"the night of trains", "night train", 35},
      {"nite train", "night train", 35},
      {"cat", "car", 0},
      {"", "anything", 1},
      {"abcdefg", "xbcdefy zz", 70},  // 7 code points: two substitutions allowed
      {"bacdefg", "abcdegf", 70},     // two adjacent swaps
      {"abcdefg", "xycdefz", 0},      // three edits
      {"abcd", "abxy", 0},            // 4 code points: one edit only
      {"éèàç", "eeac", 0},            // code points differ without Normalize
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.q) + " / " + std::string(c.t));
    EXPECT_DOUBLE_EQ(MatchScore(c.q, c.t), c.score);
  }
}

TEST(Levenshtein, CodePointsAndSwaps) {
  EXPECT_EQ(Levenshtein("", "abc"), 3);
  EXPECT_EQ(Levenshtein("abc", ""), 3);
  EXPECT_EQ(Levenshtein("ab", "ba"), 1);
  EXPECT_EQ(Levenshtein("ca", "abc"), 3);  // optimal string alignment, not full Damerau
  EXPECT_EQ(Levenshtein("été", "ete"), 2);
  EXPECT_EQ(Levenshtein("日本語", "日本"), 1);
  EXPECT_EQ(Levenshtein("\xff\xfe", "\xef\xbf\xbd\xef\xbf\xbd"), 0);  // invalid bytes are U+FFFD
}

TEST(TrimSpace, KeepsInside) {
  EXPECT_EQ(TrimSpace("  a  b \u3000"), "a  b");
  EXPECT_EQ(TrimSpace(" \t"), "");
}

}  // namespace
}  // namespace korvel::textnorm
