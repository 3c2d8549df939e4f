// The user's source order, hidden sources and the adult-content filter.
#include <gtest/gtest.h>

#include "source/adult_filter.hpp"
#include "source/source_order.hpp"
#include "support/stub_provider.hpp"

namespace korvel::source {
namespace {

using Ids = std::vector<std::string>;

// Fills in only the id and the name, and keeps the order of the pairs, because that order is
// itself the input of the functions under test.
std::vector<AggregatedResult> results(const std::vector<std::pair<std::string, std::string>>& idNames) {
  std::vector<AggregatedResult> out;
  for (const auto& [id, name] : idNames) out.push_back(AggregatedResult{.provider_id = id, .provider_name = name});
  return out;
}

// For cases where only ids matter: each id also serves as the name. The inner call picks the
// overload above, since idNames is a vector of pairs.
std::vector<AggregatedResult> results(const Ids& ids) {
  std::vector<std::pair<std::string, std::string>> idNames;
  for (const auto& id : ids) idNames.emplace_back(id, id);
  return results(idNames);
}

// Reduces results to their ids in order, so that a failed comparison prints two short lists of
// strings.
Ids ids(const std::vector<AggregatedResult>& rs) {
  Ids out;
  for (const auto& r : rs) out.push_back(r.provider_id);
  return out;
}

// The expected order has three parts: "local", then the ids the user ranked, then the rest as they
// came in. With order {a, b, a} the last mention of a counts, so b ranks before it and the
// unranked c follows: {b, a, c}.
TEST(SourceOrder, ApplyOrder) {
  struct Case {
    const char* what;
    Ids in, order, want;
  };
  const Case cases[] = {
      {"user order, local first, rest after", {"a", "local", "c", "b"}, {"b", "a"}, {"local", "b", "a", "c"}},
      {"no order: local first, others kept", {"c", "local", "a", "b"}, {}, {"local", "c", "a", "b"}},
      {"a repeat keeps its later place", {"a", "b", "c"}, {"a", "b", "a"}, {"b", "a", "c"}},
      {"local cannot be ranked lower", {"a", "local"}, {"a", "local"}, {"local", "a"}},
      {"unknown names ignored", {"b", "a"}, {"zz", "a"}, {"a", "b"}},
      {"unranked keep their relative order", {"d", "c", "x", "b"}, {"x"}, {"x", "d", "c", "b"}},
      {"nothing to order", {}, {"a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids(ApplyOrder(results(c.in), c.order)), c.want);
  }
}

// Only the tail that is neither "local" nor in the order list may move, which is why the input
// must already have been through ApplyOrder and why the same order list is passed again.
TEST(SourceOrder, SortUnrankedByName) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> in;  // already through ApplyOrder
    Ids order, want;
  };
  // Names compare byte by byte, without regard to language. In the first row the tail zeta, alpha,
  // Zed, Alpha becomes Alpha, Zed, alpha, zeta, that is w, z, y, x. "Éclair" begins with a UTF-8
  // byte above all ASCII, so it follows "Zoo". In the last row nothing is unranked, so b stays
  // before a although its name sorts later.
  const Case cases[] = {
      {"tail by name, upper case first",
       {{"local", "Bibliothèque locale"}, {"b", "beta"}, {"x", "zeta"}, {"y", "alpha"}, {"z", "Zed"}, {"w", "Alpha"}},
       {"b"},
       {"local", "b", "w", "z", "y", "x"}},
      {"accented names after ASCII ones", {{"p", "Éclair"}, {"q", "Zoo"}}, {}, {"q", "p"}},
      {"equal names keep their order", {{"p", "Same"}, {"q", "Same"}}, {}, {"p", "q"}},
      {"everything ranked: unchanged", {{"local", "L"}, {"b", "z"}, {"a", "a"}}, {"b", "a"}, {"local", "b", "a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ids(SortUnrankedByName(results(c.in), c.order)), c.want);
  }
}

// Works on providers rather than on results. Hidden ids that match no provider have no effect, and
// "local" survives even when it is listed as hidden.
TEST(SourceOrder, FilterHidden) {
  struct Case {
    const char* what;
    Ids providers, hidden, want;
  };
  const Case cases[] = {
      {"nothing hidden", {"b", "local", "a"}, {}, {"b", "local", "a"}},
      {"local can never be hidden", {"local", "x", "y"}, {"local", "x"}, {"local", "y"}},
      {"order kept", {"c", "a", "x", "b"}, {"x", "zz"}, {"c", "a", "b"}},
      {"all hidden", {"a", "b"}, {"b", "a"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::shared_ptr<Provider>> ps;
    for (const auto& id : c.providers) ps.push_back(std::make_shared<testing::StubProvider>(id));
    Ids got;
    for (const auto& p : FilterHidden(ps, c.hidden)) got.push_back(p->ID());
    EXPECT_EQ(got, c.want);
  }
}

// Three kinds of match are told apart: a genre must equal an entry as a whole after trimming and
// lower-casing, a phrase in the title or description must stand as whole words, and a stem must
// begin a word but may have any ending.
TEST(AdultFilter, IsAdultWork) {
  struct Case {
    const char* what;
    std::string title;
    std::string description;
    std::vector<std::string> genres;
    bool adult;
  };
  // The accented rows guard the word boundaries. In "Non censuré" the é is a letter that carries
  // the word on, so the phrase "non censur" does not end there, while "Version non censur"
  // matches. In "ésexual" the stem does not start the word. Digits count too: "118+" has a 1
  // before the 18, so it is no match.
  const Case cases[] = {
      {"nothing", "Berserk", "Un guerrier solitaire.", {"Action", "Dark Fantasy"}, false},
      {"genre, trimmed and lower-cased", "X", "", {" Hentai "}, true},
      {"genre, Unicode lower case", "X", "", {"ÉROTIQUE"}, true},
      {"two-word genre", "X", "", {"Seinen Adult"}, true},
      {"18+ genre", "X", "", {"18+"}, true},
      {"genre must match whole", "X", "", {"Adult content", "Mature-ish"}, false},
      {"phrase in title", "Full Color Hentai", "", {}, true},
      {"stem in description", "X", "A story told sexually.", {}, true},
      {"phrase inside a word", "X", "She eats grapes.", {}, false},
      {"accented letter continues the word", "Non censuré", "", {}, false},
      {"phrase at the end", "Version non censur", "", {}, true},
      {"upper-case phrase", "NTR Story", "", {}, true},
      {"phrase inside a word (ntr)", "L'entrée", "", {}, false},
      {"phrase followed by punctuation", "X", "Attention : nsfw!", {}, true},
      {"phrase must end its word", "X", "Sa lewdness est connue", {}, false},
      {"r-18", "X", "Classé R-18.", {}, true},
      {"18+ after a space", "Histoire 18+", "", {}, true},
      {"18+ inside a number", "X", "Il a 118+ chapitres", {}, false},
      {"inceste is a phrase, incestueux is not", "X", "incestueux", {}, false},
      {"inceste", "X", "Un inceste", {}, true},
      {"stem takes any ending", "X", "La pornographie", {}, true},
      {"stem with accent", "Érotique", "", {}, true},
      {"stem must start a word", "X", "asexual", {}, false},
      {"stem after an accented letter", "X", "ésexual", {}, false},
      {"stem: hentai with an ending", "Hentais", "", {}, true},
      {"ï is not i", "Hentaï", "", {}, false},
      {"description counts too", "Full Color", "Hentai", {}, true},
      {"two-word phrase split across title and description", "Adults", "only", {}, false},
      {"adults only", "X", "For adults only.", {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    RemoteManga m{.title = c.title, .description = c.description, .genres = c.genres};
    EXPECT_EQ(IsAdultWork(m), c.adult);
  }
}

// The filter removes works inside a result but keeps the results themselves, so a source left with
// no works still appears. The three inputs are a mixed list, a failed source that still carries a
// work, and a source with nothing.
TEST(AdultFilter, FilterAdultWorks) {
  auto manga = [](std::string title) { return RemoteManga{.title = std::move(title)}; };
  std::vector<AggregatedResult> in(3);
  in[0].provider_id = "a";
  in[0].mangas = {manga("Berserk"), manga("Full Color Hentai"), manga("Nana"), manga("Smut")};
  in[1].provider_id = "b";
  in[1].err = Error{ErrorKind::Other, "boom"};
  in[1].mangas = {manga("Hentai")};  // an error result stays as it is
  in[2].provider_id = "c";
  auto out = FilterAdultWorks(in);
  // The sizes are asserted, not just expected, because the lines below index into the vectors and
  // would read past the end if a result or work were missing.
  ASSERT_EQ(out.size(), 3u);
  ASSERT_EQ(out[0].mangas.size(), 2u);
  EXPECT_EQ(out[0].mangas[0].title, "Berserk");
  EXPECT_EQ(out[0].mangas[1].title, "Nana");
  ASSERT_EQ(out[1].mangas.size(), 1u);
  EXPECT_TRUE(out[1].err);
  EXPECT_TRUE(out[2].mangas.empty());
}

}  // namespace
}  // namespace korvel::source
