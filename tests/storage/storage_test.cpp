#include <gtest/gtest.h>

#include <set>

#include "storage/storage.hpp"

namespace korvel::storage {
namespace {

TEST(SanitizeFilename, Cases) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"  a:b/c?  ", "a-b-c-"},
      {"...", "untitled"},
      {"", "untitled"},
      {" . . ", "untitled"},
      {"con", "con_"},
      {"Lpt9", "Lpt9_"},
      {"COM10", "COM10"},
      {"CON.txt", "CON.txt"},
      {"One Piece", "One Piece"},
      {"<>:\"/\\|?*", "---------"},
      {std::string("a\x01\x1f"
                   "b",
                   4),
       "a--b"},
      {"a\tb", "a-b"},
      {"\t Title\n", "Title"},
      {"\xC2\xA0Titre\xE3\x80\x80", "Titre"},  // no-break and ideographic spaces trimmed
      {".hidden.", "hidden"},
      {"Vol. 1.", "Vol. 1"},
      {"進撃の巨人", "進撃の巨人"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeFilename(c.in), c.want);
  }
}

TEST(SanitizeFilename, LengthIsCountedInCodePoints) {
  EXPECT_EQ(SanitizeFilename(std::string(130, 'a')), std::string(120, 'a'));
  // 119 letters, a space at 120, a letter at 121: cut after the space, then the space goes.
  EXPECT_EQ(SanitizeFilename(std::string(119, 'b') + " c"), std::string(119, 'b'));
  // Multi-byte characters are never split.
  std::string kana;
  for (int i = 0; i < 125; ++i) kana += "\xE3\x81\x82";  // あ
  std::string want;
  for (int i = 0; i < 120; ++i) want += "\xE3\x81\x82";
  EXPECT_EQ(SanitizeFilename(kana), want);
  // Exactly 120 stays whole.
  EXPECT_EQ(SanitizeFilename(std::string(120, 'z')), std::string(120, 'z'));
}

TEST(UniqueDirName, FirstFreeSuffix) {
  std::set<std::string> taken = {"Series", "Series-2"};
  auto exists = [&](const std::string& n) { return taken.count(n) > 0; };
  EXPECT_EQ(UniqueDirName("Series", exists), "Series-3");
  EXPECT_EQ(UniqueDirName("Other", exists), "Other");
  taken = {"S", "S-2", "S-3", "S-4", "S-5", "S-6", "S-7", "S-8", "S-9", "S-10"};
  EXPECT_EQ(UniqueDirName("S", exists), "S-11");
}

TEST(Storage, NewMakesRootAbsoluteAndClean) {
  auto s = Storage::New("/srv//manga/./lib/");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Root, "/srv/manga/lib");
  auto rel = Storage::New("lib/../library");
  ASSERT_TRUE(rel);
  EXPECT_TRUE(rel->Root.starts_with("/"));
  EXPECT_TRUE(rel->Root.ends_with("/library"));
  EXPECT_EQ(rel->Root.find(".."), std::string::npos);
}

TEST(Storage, ResolveStaysInsideRoot) {
  auto s = *Storage::New("/srv/lib");
  struct Case {
    std::string rel;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"Series/ch1/001.jpg", "/srv/lib/Series/ch1/001.jpg"},
      {"Series//ch1///001.jpg", "/srv/lib/Series/ch1/001.jpg"},
      {"./Series/./ch1/", "/srv/lib/Series/ch1"},
      {"a/b/../c", "/srv/lib/a/c"},
      {"a/..", std::nullopt},  // the root itself is not a stored path
      {"", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"../x", std::nullopt},
      {"a/../../x", std::nullopt},
      {"a/../../lib/x", std::nullopt},  // back in through the root's own name: still refused
      {"../lib2/x", std::nullopt},      // sibling whose name starts with the root's
      {"../library/secret", std::nullopt},
      {"/etc/passwd", std::nullopt},
      {"//etc/passwd", std::nullopt},
      {"/srv/lib/Series", std::nullopt},  // absolute, even inside the root
      // Percent-encoding is not decoded: these are literal names inside the root.
      {"%2e%2e/x", "/srv/lib/%2e%2e/x"},
      {"..%2fx", "/srv/lib/..%2fx"},
      // A backslash is an ordinary character here, not a separator.
      {"..\\x", "/srv/lib/..\\x"},
      {"...", "/srv/lib/..."},
      {"Series/..hidden", "/srv/lib/Series/..hidden"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.rel);
    auto r = s.Resolve(c.rel);
    if (c.want) {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, *c.want);
    } else {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().kind, ErrorKind::OutsideRoot);
      EXPECT_EQ(r.error().message, "path escapes storage root");
    }
  }
}

TEST(Storage, ResolveUnderFilesystemRoot) {
  auto s = *Storage::New("/");
  EXPECT_EQ(*s.Resolve("srv/x"), "/srv/x");
  EXPECT_FALSE(s.Resolve("../x"));
}

TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {{"", "."},         {"a/b", "a/b"}, {"a//b/", "a/b"}, {"/../a", "/a"}, {"../../a", "../../a"},
                        {"a/./b/..", "a"}, {"/", "/"},     {"a/../..", ".."}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

}  // namespace
}  // namespace korvel::storage
