/*
 * Checks that the registry keeps one provider per identifier, lists them in order and can be read
 * while another thread changes it. Stub providers with a chosen identifier and name stand in for
 * real sources. A generation number tells callers whether the set has changed since they last
 * looked. The last test covers the quoting used for identifiers in error messages.
 */
#include "source/registry.hpp"
#include "support/stub_provider.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace korvel::source {
namespace {

std::vector<std::string> ids(const Registry& r) {
  std::vector<std::string> out;
  for (const auto& p : r.List()) out.push_back(p->ID());
  return out;
}

TEST(RegistryTest, ListsByIdentifierAndReplacesOnRegister) {
  auto r = NewRegistry();
  r->Register(std::make_shared<testing::StubProvider>("suwayomi-12", "A"));
  r->Register(std::make_shared<testing::StubProvider>("mock", "B"));
  r->Register(std::make_shared<testing::StubProvider>("local", "C"));
  r->Register(std::make_shared<testing::StubProvider>("suwayomi-2", "D"));
  r->Register(std::make_shared<testing::StubProvider>("Zed", "E"));
  // The order is that of bytes: upper case comes before lower case, and "suwayomi-12" before
  // "suwayomi-2" because '1' is less than '2'.
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"Zed", "local", "mock", "suwayomi-12", "suwayomi-2"}));

  r->Register(std::make_shared<testing::StubProvider>("mock", "B2"));
  EXPECT_EQ(r->List().size(), 5u);
  ASSERT_TRUE(r->Get("mock"));
  EXPECT_EQ(r->Get("mock")->Name(), "B2");

  // Every change moves the generation; an unknown removal is no change.
  const uint64_t g = r->Generation();
  r->Unregister("nope");
  EXPECT_EQ(r->Generation(), g);
  r->Unregister("suwayomi-12");
  EXPECT_GT(r->Generation(), g);
  EXPECT_EQ(r->Get("suwayomi-12"), nullptr);
  EXPECT_EQ(ids(*r), (std::vector<std::string>{"Zed", "local", "mock", "suwayomi-2"}));
}

// Readers list and look up while a writer adds and removes sources, as
// request handlers do while the Suwayomi gateway refreshes. Every list a
// reader gets is sorted and holds the provider that is never removed.
TEST(RegistryTest, ConcurrentReadersAndWriter) {
  Registry r;
  r.Register(std::make_shared<testing::StubProvider>("local", "Local"));
  std::atomic<bool> stop{false};
  std::atomic<int> bad{0};
  std::thread writer([&] {
    // The writer cycles through 17 identifiers and removes one on every third step. As 3 does not
    // divide 17, each identifier is both added and removed in the course of the run.
    for (int i = 0; i < 2000; ++i) {
      std::string id = "suwayomi-" + std::to_string(i % 17);
      if (i % 3 == 0)
        r.Unregister(id);
      else
        r.Register(std::make_shared<testing::StubProvider>(id, "S"));
    }
    stop = true;
  });
  auto reader = [&] {
    while (!stop) {
      auto list = r.List();
      bool sorted = std::is_sorted(list.begin(), list.end(), [](auto& a, auto& b) { return a->ID() < b->ID(); });
      // The readers count failures in an atomic, and the main thread checks the sum once after
      // joining them.
      if (!sorted || !r.Get("local")) bad++;
    }
  };
  std::thread a(reader), b(reader);
  writer.join();
  a.join();
  b.join();
  EXPECT_EQ(bad.load(), 0);
}

TEST(QuoteTest, GoStyle) {
  struct Case {
    std::string in, want;
  };
  // Valid UTF-8 stays readable, whereas a control character without a short escape and a byte that
  // is not valid UTF-8 are written in hexadecimal.
  const Case cases[] = {
      {"abc", R"("abc")"},
      {"a\"b\\c", R"("a\"b\\c")"},
      {"l\n\t\x01", R"("l\n\t\x01")"},
      {"Bibliothèque", "\"Bibliothèque\""},
      {"\xff", R"("\xff")"},
  };
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want);
}

}  // namespace
}  // namespace korvel::source
