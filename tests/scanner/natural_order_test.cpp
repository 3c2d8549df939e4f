/*
 * Checks name handling with tables of input and expected output: the key and number taken from a
 * chapter folder, the slug made from a series name, and the order of two names. Further order
 * tests shuffle lists with fixed seeds and demand the same result from SortStrings after each
 * shuffle. Less states the rule for one pair, while SortStrings must stay deterministic even over
 * names where that rule contradicts itself.
 */
#include "scanner/natural_order.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "scanner/scanner.hpp"

namespace korvel::scanner {
namespace {

TEST(ParseChapterKey, Table) {
  // Four hundred nines exceed the largest double, about 1.8e308, so the whole name becomes the
  // key. The string is static because the table holds views into it.
  static const std::string kHuge(400, '9');
  struct Case {
    std::string_view folder, key;
    std::optional<double> number;
  };
  // The first number in the name counts, so "Vol 2 - Ch 15" gives 2. Leading zeros go but one
  // digit stays, and the key keeps trailing decimals: "012.50" gives key "12.50" and number 12.5.
  // A second point ends the number.
  const Case cases[] = {
      {"Chapitre 12", "12", 12},
      {"Chapter 012.50", "12.50", 12.5},
      {"000", "0", 0},
      {"Ch 00.5", "0.5", 0.5},
      {"Vol 2 - Ch 15", "2", 2},
      {"Ch.5.1.2", "5.1", 5.1},
      {"10.", "10", 10},
      {"Extra", "Extra", std::nullopt},
      {"", "", std::nullopt},
      {"Chapitre ١٢", "Chapitre ١٢", std::nullopt},  // only ASCII digits count
      {kHuge, kHuge, std::nullopt},                  // out of range
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.folder);
    auto [k, n] = parseChapterKey(c.folder);
    EXPECT_EQ(k, c.key);
    EXPECT_EQ(n, c.number);
  }
}

TEST(Slugify, Table) {
  struct Case {
    std::string_view name, slug;
  };
  // A run of other characters becomes one hyphen, with none left at the ends. An accented letter
  // is dropped rather than replaced by its base letter, hence "clair".
  const Case cases[] = {
      {"Night Train (2023)", "night-train-2023"},
      {"Éclair", "clair"},
      {"--A  B--", "a-b"},
      {"\u212Aelvin", "kelvin"},  // the Kelvin sign lower-cases to an ASCII k
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(slugify(c.name), c.slug);
  }
}

TEST(Slugify, NamesWithoutAsciiGetTheirOwnStableSlug) {
  auto a = slugify("進撃の巨人");
  auto b = slugify("鬼滅の刃");
  EXPECT_NE(a, b);
  // The "s-" prefix plus twelve more characters.
  EXPECT_EQ(a.size(), 14u);
  EXPECT_EQ(a.rfind("s-", 0), 0u);
  EXPECT_EQ(a, slugify("進撃の巨人"));
  EXPECT_NE(slugify("!!!"), slugify("???"));
  // Composed and decomposed spellings of one name are one series.
  EXPECT_EQ(slugify("\u304C"), slugify("\u304B\u3099"));
}

TEST(NaturalOrder, Less) {
  struct Case {
    std::string_view a, b;
    bool less;
  };
  // Equal numbers tie whatever their zeros, so neither of "007" and "7" is less. Letter case
  // counts: "Chapter 2" precedes "chapter 1" because C sorts before c, before the digits are
  // reached.
  const Case cases[] = {
      {"Chapter 2", "Chapter 10", true},
      {"Chapter 10", "Chapter 2", false},
      {"1.jpg", "a.jpg", true},
      {"Chapter 2", "chapter 1", true},
      {"007", "7", false},
      {"7", "007", false},
      {"01a", "1b", false},
      {"1a", "1b", true},
      {"a", "a1", true},
      {"x", "x", false},
      {"p١٠", "p٣", true},  // non-ASCII digits compare by bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.a) + " < " + std::string(c.b));
    EXPECT_EQ(Less(c.a, c.b), c.less);
  }
}

TEST(NaturalOrder, SortAgreesWithLessAndIgnoresInputOrder) {
  std::vector<std::string> want{"1.jpg", "2.jpg", "10.jpg", "10a.jpg", "100.jpg", "a.jpg", "b2.jpg", "b10.jpg"};
  auto v = want;
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    std::shuffle(v.begin(), v.end(), rng);
    SortStrings(v);
    EXPECT_EQ(v, want);
  }
}

TEST(NaturalOrder, NamesLessCannotOrderStillSortDeterministically) {
  // "01a" ~ "1b" while "1a" < "1b"; numbers past 64 bits, mixed digit scripts
  // and repeated names: no strict weak ordering exists for Less over these.
  std::vector<std::string> names{
      "01a", "1a", "1b", "001b", "7",   "007", "99999999999999999999", "100000000000000000000", "9", "10", "1١",
      "٣",   "x",  "",   "1a",   "a01", "a1"};
  auto first = names;
  SortStrings(first);
  std::mt19937 rng(11);
  for (int round = 0; round < 200; ++round) {
    auto v = names;
    std::shuffle(v.begin(), v.end(), rng);
    SortStrings(v);
    ASSERT_EQ(v, first);
  }
  // Wherever Less is decisive between two ordinary names, the sort agrees with it.
  auto ordinary = [](const std::string& s) {
    // Leaves out the two very long numbers and names with bytes outside ASCII. The empty name
    // passes, since all_of is true for it.
    return s.size() < 12 && std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && c < 0x7F; });
  };
  for (size_t i = 0; i < first.size(); ++i)
    for (size_t j = i + 1; j < first.size(); ++j)
      if (ordinary(first[i]) && ordinary(first[j])) {
        // Tested in one direction, because a tie such as "01a" and "1b" may stand either way
        // round.
        EXPECT_FALSE(Less(first[j], first[i])) << first[i] << " / " << first[j];
      }
  // Gives the first match, which matters for "1a": it is in the list twice.
  auto pos = [&](const std::string& s) { return std::find(first.begin(), first.end(), s) - first.begin(); };
  EXPECT_LT(pos("1a"), pos("1b"));
  EXPECT_LT(pos("9"), pos("10"));
  EXPECT_LT(pos("10"), pos("99999999999999999999"));
  EXPECT_LT(pos("99999999999999999999"), pos("100000000000000000000"));
}

}  // namespace
}  // namespace korvel::scanner
