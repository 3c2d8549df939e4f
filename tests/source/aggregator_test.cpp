// The aggregator's fan-out against in-test providers: order, deadlines,
// cancellation, concurrency, and the breaker's bookkeeping.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "source/aggregator.hpp"
#include "source/breaker.hpp"
#include "source/registry.hpp"

namespace korvel::source {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// What the fake providers of one test share. Call threads hold it by
// shared_ptr: a provider that ignores its context outlives the fan-out.
struct Board {
  std::mutex mu;
  std::condition_variable cv;
  int active = 0;
  int max_active = 0;
  std::vector<std::string> finished;  // provider ids, in the order their calls returned

  // Waits until pred holds, the context ends or 5 s pass; false unless pred held.
  template <class Pred>
  bool WaitFor(const util::Context& ctx, Pred pred) {
    std::unique_lock l(mu);
    auto until = Clock::now() + 5s;
    while (!pred()) {
      if (ctx.Done() || Clock::now() > until) return false;
      cv.wait_for(l, 5ms);
    }
    return true;
  }
};

struct Behaviour {
  std::chrono::milliseconds delay{0};
  bool honour_context = true;  // false: sleeps through its deadline
  std::optional<Error> error;  // answered instead of titles
  std::vector<std::string> titles = {"Titre"};
  int hold_until_active = 0;  // waits until this many calls have run at once
  std::string after;          // waits until this provider's call has returned
};

class FakeProvider : public Provider {
 public:
  FakeProvider(std::string id, std::shared_ptr<Board> board, Behaviour b = {})
      : id_(std::move(id)), board_(std::move(board)), b_(std::move(b)) {}

  void Set(Behaviour b) {
    std::lock_guard l(mu_);
    b_ = std::move(b);
  }
  std::string LastQuery() {
    std::lock_guard l(mu_);
    return last_query_;
  }

  std::atomic<int> calls{0};
  std::atomic<int> returned{0};
  std::atomic<int> saw_end{0};  // calls that ended because their context did
  std::atomic<int> last_page{-1};

  source::Capabilities Capabilities() const override { return {.search = true, .popular = popular_}; }
  Result<std::vector<RemotePage>> ChapterPages(const util::Context&, const ChapterRef&) override { return {}; }
  Result<std::vector<RemoteChapter>> Chapters(const util::Context&, const MangaRef&) override { return {}; }
  source::Health Health(const util::Context&) override { return {}; }
  std::string ID() const override { return id_; }
  std::string Language() const override { return "fr"; }
  Result<RemoteManga> Manga(const util::Context&, const MangaRef&) override { return RemoteManga{}; }
  std::string Name() const override { return "Source " + id_; }
  Result<SearchPage> Search(const util::Context& ctx, const std::string& query, int page,
                            const SearchFilters&) override {
    {
      std::lock_guard l(mu_);
      last_query_ = query;
    }
    last_page = page;
    return answer(ctx);
  }

 protected:
  bool popular_ = false;

  Result<SearchPage> answer(const util::Context& ctx) {
    Behaviour b;
    {
      std::lock_guard l(mu_);
      b = b_;
    }
    ++calls;
    {
      std::lock_guard l(board_->mu);
      board_->max_active = std::max(board_->max_active, ++board_->active);
    }
    board_->cv.notify_all();
    auto r = wait(ctx, b);
    {
      std::lock_guard l(board_->mu);
      --board_->active;
      board_->finished.push_back(id_);
    }
    board_->cv.notify_all();
    ++returned;
    return r;
  }

 private:
  Result<SearchPage> wait(const util::Context& ctx, const Behaviour& b) {
    if (b.hold_until_active > 0) board_->WaitFor(ctx, [&] { return board_->max_active >= b.hold_until_active; });
    if (!b.after.empty())
      board_->WaitFor(ctx, [&] {
        return std::find(board_->finished.begin(), board_->finished.end(), b.after) != board_->finished.end();
      });
    if (b.delay > 0ms) {
      if (!b.honour_context)
        std::this_thread::sleep_for(b.delay);
      else if (!ctx.Sleep(b.delay)) {
        ++saw_end;
        return ctx.Err().error();
      }
    }
    if (b.error) return *b.error;
    SearchPage page;
    for (const auto& t : b.titles) page.results.push_back(RemoteManga{.provider_id = id_, .title = t});
    page.has_next_page = true;
    return page;
  }

  const std::string id_;
  std::shared_ptr<Board> board_;
  std::mutex mu_;
  Behaviour b_;
  std::string last_query_;
};

class PopularFake : public FakeProvider, public PopularProvider {
 public:
  PopularFake(std::string id, std::shared_ptr<Board> board, Behaviour b = {}, bool popularCapability = true)
      : FakeProvider(std::move(id), std::move(board), std::move(b)) {
    popular_ = popularCapability;
  }
  Result<SearchPage> Popular(const util::Context& ctx, int page) override {
    last_page = page;
    return answer(ctx);
  }
};

class RatedFake : public PopularFake, public ContentRated {
 public:
  RatedFake(std::string id, std::shared_ptr<Board> board, std::string rating, Behaviour b = {})
      : PopularFake(std::move(id), std::move(board), std::move(b)), rating_(std::move(rating)) {}
  std::string ContentWarning() const override { return rating_; }

 private:
  std::string rating_;
};

const Error kBoom{ErrorKind::Other, "boom"};

struct AggregatorTest : ::testing::Test {
  std::shared_ptr<Board> board = std::make_shared<Board>();
  std::shared_ptr<Registry> registry = NewRegistry();
  util::Context ctx;

  template <class P = FakeProvider, class... A>
  std::shared_ptr<P> add(std::string id, A&&... a) {
    auto p = std::make_shared<P>(std::move(id), board, std::forward<A>(a)...);
    registry->Register(p);
    return p;
  }
};

std::vector<std::string> ids(const std::vector<AggregatedResult>& rs) {
  std::vector<std::string> out;
  for (const auto& r : rs) out.push_back(r.provider_id);
  return out;
}

std::vector<std::string> titles(const AggregatedResult& r) {
  std::vector<std::string> out;
  for (const auto& m : r.mangas) out.push_back(m.title);
  return out;
}

TEST(FanOutSettings, DefaultsAndClamping) {
  struct Case {
    int configured;
    size_t providers;
    int want;
  };
  const Case cases[] = {{0, 0, 5},   {0, 3, 5},   {0, 5, 5},  {0, 10, 10}, {0, 16, 16},
                        {0, 17, 16}, {0, 40, 16}, {-2, 3, 5}, {7, 40, 7},  {2, 3, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.configured << " with " << c.providers << " providers");
    EXPECT_EQ(FanOutConcurrency(c.configured, c.providers), c.want);
  }
  EXPECT_EQ(FanOutTimeout(0ms), 10s);
  EXPECT_EQ(FanOutTimeout(-5ms), 10s);
  EXPECT_EQ(FanOutTimeout(200ms), 200ms);
}

// Each provider waits for the next one to return, so they finish in reverse;
// the blocks still come in provider order, each with its own outcome.
TEST_F(AggregatorTest, ResultsInProviderOrderWhateverTheFinishingOrder) {
  add("a", Behaviour{.after = "b"});
  add("b", Behaviour{.error = kBoom, .after = "c"});
  add("c", Behaviour{.titles = {}, .after = "d"});
  add("d", Behaviour{.titles = {"Un", "Deux"}, .after = "e"});
  auto e = add("e");
  Aggregator agg(registry);
  auto rs = agg.SearchAll(ctx, "one piece");
  EXPECT_EQ(board->finished, (std::vector<std::string>{"e", "d", "c", "b", "a"}));
  ASSERT_EQ(ids(rs), (std::vector<std::string>{"a", "b", "c", "d", "e"}));
  EXPECT_EQ(titles(rs[0]), std::vector<std::string>{"Titre"});
  ASSERT_TRUE(rs[1].err);
  EXPECT_EQ(rs[1].err->message, "boom");
  EXPECT_TRUE(rs[1].mangas.empty());
  EXPECT_FALSE(rs[2].err);
  EXPECT_TRUE(rs[2].mangas.empty());
  EXPECT_EQ(titles(rs[3]), (std::vector<std::string>{"Un", "Deux"}));
  EXPECT_EQ(rs[3].provider_name, "Source d");
  EXPECT_EQ(rs[3].provider_language, "fr");
  EXPECT_EQ(e->LastQuery(), "one piece");
  EXPECT_EQ(e->last_page, 0);
  for (const auto& r : rs) EXPECT_FALSE(r.retry_at);
}

// A provider past its deadline gets the deadline error while the others
// answer; one that ignores its context does not hold up the answer, and
// finishes later on its own without harm.
TEST_F(AggregatorTest, SlowProviderCutAtItsDeadline) {
  auto fast = add("fast");
  auto honest = add("honest", Behaviour{.delay = 20s});
  auto stubborn = add("stubborn", Behaviour{.delay = 4s, .honour_context = false});
  auto agg = std::make_unique<Aggregator>(registry, nullptr, AggregatorOptions{.timeout = 200ms});
  auto started = Clock::now();
  auto rs = agg->SearchAll(ctx, std::string("a query gone with the call"));
  EXPECT_LT(Clock::now() - started, 3s) << "waited for the provider that ignores its context";
  ASSERT_EQ(ids(rs), (std::vector<std::string>{"fast", "honest", "stubborn"}));
  EXPECT_FALSE(rs[0].err);
  EXPECT_EQ(titles(rs[0]), std::vector<std::string>{"Titre"});
  for (int i : {1, 2}) {
    SCOPED_TRACE(rs[i].provider_id);
    ASSERT_TRUE(rs[i].err);
    EXPECT_EQ(rs[i].err->kind, ErrorKind::Cancelled);
    EXPECT_EQ(rs[i].err->message, "context deadline exceeded");
    EXPECT_TRUE(rs[i].mangas.empty());
  }
  EXPECT_EQ(stubborn->returned, 0) << "still sleeping when the answer came";
  ASSERT_TRUE(board->WaitFor(util::Context(), [&] { return honest->returned == 1; }));
  EXPECT_EQ(honest->saw_end, 1) << "its context ended at the deadline";

  // The straggler returns into state it shares, not into the finished answer
  // nor into the aggregator and registry, gone by then.
  agg.reset();
  registry.reset();
  ASSERT_TRUE(board->WaitFor(util::Context(), [&] { return stubborn->returned == 1; }));
  EXPECT_TRUE(rs[2].err);
  EXPECT_TRUE(rs[2].mangas.empty());
}

// Cancelling the caller's context cancels the calls under way and those not
// started yet (only two run at once here).
TEST_F(AggregatorTest, CancellingTheCallerCancelsEveryCall) {
  std::vector<std::shared_ptr<FakeProvider>> ps;
  for (auto id : {"p1", "p2", "p3", "p4"}) ps.push_back(add(id, Behaviour{.delay = 30s}));
  Aggregator agg(registry, nullptr, {.concurrency = 2});
  util::Context caller = ctx.WithCancel();
  std::thread canceller([&] {
    board->WaitFor(util::Context(), [&] { return board->active == 2; });
    caller.Cancel();
  });
  auto started = Clock::now();
  auto rs = agg.SearchAll(caller, "q");
  canceller.join();
  EXPECT_LT(Clock::now() - started, 15s);
  ASSERT_EQ(rs.size(), 4u);
  for (const auto& r : rs) {
    SCOPED_TRACE(r.provider_id);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err->kind, ErrorKind::Cancelled);
    EXPECT_EQ(r.err->message, "context canceled");
  }
  // The answer comes as the calls are cut; the providers notice just after.
  ASSERT_TRUE(board->WaitFor(util::Context(), [&] { return board->active == 0; }));
  int calls = 0;
  for (const auto& p : ps) {
    calls += p->calls;
    EXPECT_EQ(p->saw_end.load(), p->calls.load()) << p->ID() << ": every call that started saw its context end";
  }
  EXPECT_GE(calls, 2);
  EXPECT_FALSE(ctx.Done()) << "the caller's parent is untouched";
}

TEST_F(AggregatorTest, AtMostTheConcurrencyLimitAtOnce) {
  struct Case {
    int providers;
    int configured;
    int want;
  };
  const Case cases[] = {{40, 0, 16}, {3, 0, 3}, {7, 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.providers << " providers, concurrency " << c.configured);
    board = std::make_shared<Board>();
    registry = NewRegistry();
    for (int i = 0; i < c.providers; ++i)
      add(fmt::format("p{:02}", i), Behaviour{.delay = 5ms, .hold_until_active = c.want});
    Aggregator agg(registry, nullptr, {.concurrency = c.configured, .timeout = 30s});
    auto rs = agg.SearchAll(ctx, "q");
    ASSERT_EQ(static_cast<int>(rs.size()), c.providers);
    for (const auto& r : rs) EXPECT_FALSE(r.err) << r.provider_id;
    EXPECT_EQ(board->max_active, c.want);
  }
}

// Three failures in a row put a source to sleep for 30 minutes after the
// third: it is not asked, and comes after the live results with the asleep
// error. After that it gets one trial; failing it sleeps again at once.
TEST_F(AggregatorTest, BreakerSkipsAfterThreeFailures) {
  auto clock = std::make_shared<util::FakeClock>(std::chrono::system_clock::now());
  auto breaker = std::make_shared<Breaker>(clock);
  auto a = add("a", Behaviour{.error = kBoom});
  add("b");
  auto c = add("c", Behaviour{.delay = 10s});
  Aggregator agg(registry, breaker, {.timeout = 500ms});
  util::TimePoint third;
  for (int i = 0; i < 3; ++i) {
    clock->Advance(1min);
    third = clock->Now();
    auto rs = agg.SearchAll(ctx, "q");
    ASSERT_EQ(ids(rs), (std::vector<std::string>{"a", "b", "c"}));
    EXPECT_FALSE(IsSourceAsleep(rs[0].err));
  }
  clock->Advance(1min);
  auto rs = agg.SearchAll(ctx, "q");
  ASSERT_EQ(ids(rs), (std::vector<std::string>{"b", "a", "c"}));
  EXPECT_EQ(a->calls, 3);
  // c's calls were cut at their deadline and may still be winding down.
  ASSERT_TRUE(board->WaitFor(util::Context(), [&] { return c->returned == 3; }));
  EXPECT_EQ(c->calls, 3);
  EXPECT_FALSE(rs[0].err);
  for (int i : {1, 2}) {
    SCOPED_TRACE(rs[i].provider_id);
    EXPECT_TRUE(IsSourceAsleep(rs[i].err));
    EXPECT_EQ(rs[i].err->message, "source mise en sommeil après plusieurs échecs");
    EXPECT_EQ(rs[i].asleep_reason, "la source n'a pas répondu");
    EXPECT_EQ(rs[i].retry_at, third + 30min);
    EXPECT_EQ(rs[i].provider_name, "Source " + rs[i].provider_id);
    EXPECT_TRUE(rs[i].mangas.empty());
  }
  EXPECT_FALSE(breaker->State("b"));

  clock->Set(third + 30min);
  rs = agg.SearchAll(ctx, "q");
  ASSERT_EQ(ids(rs), (std::vector<std::string>{"a", "b", "c"})) << "asked again once the retry time has come";
  EXPECT_EQ(rs[0].err->message, "boom");
  EXPECT_EQ(a->calls, 4);
  auto s = breaker->State("a");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->failures, 4);
  EXPECT_TRUE(s->asleep);
  EXPECT_EQ(s->retry_at, third + 60min);

  a->Set({});
  breaker->Wake("a");
  rs = agg.SearchAll(ctx, "q");
  EXPECT_EQ(ids(rs), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(rs[0].err);
  EXPECT_FALSE(breaker->State("a"));
  EXPECT_EQ(breaker->ExportJSON().find("\"a\""), std::string::npos);
  EXPECT_NE(breaker->ExportJSON().find("\"c\""), std::string::npos);
}

// The popular listing asks the providers that can list popular titles; with
// adult content off it leaves out those not rated "SAFE" and the adult
// series. An empty listing is a failure there, an empty search is not.
TEST_F(AggregatorTest, PopularSelectionAndEmptyListings) {
  add("plain");                                   // no popular listing at all
  add<PopularFake>("nopop", Behaviour{}, false);  // the capability says no
  add<RatedFake>("mixed", "MIXED");
  add<RatedFake>("nsfw", "NSFW");
  add<RatedFake>("safe", "SAFE", Behaviour{.titles = {"Full Color Hentai", "Berserk"}});
  add<PopularFake>("unrated", Behaviour{.titles = {"Nana"}});
  add<PopularFake>("empty", Behaviour{.titles = {}});
  add<PopularFake>("hidden");
  auto breaker = std::make_shared<Breaker>();
  Aggregator agg(registry, breaker);

  auto rs = agg.PopularAllExcept(ctx, false, {"hidden"});
  ASSERT_EQ(ids(rs), (std::vector<std::string>{"empty", "safe", "unrated"}));
  EXPECT_EQ(titles(rs[1]), std::vector<std::string>{"Berserk"});
  EXPECT_EQ(titles(rs[2]), std::vector<std::string>{"Nana"});
  auto s = breaker->State("empty");
  ASSERT_TRUE(s);
  EXPECT_EQ(s->failures, 1);
  EXPECT_EQ(s->reason, "la source répond mais ne renvoie aucun titre");
  EXPECT_FALSE(breaker->State("safe"));

  rs = agg.PopularAllExcept(ctx, true, {});
  ASSERT_EQ(ids(rs), (std::vector<std::string>{"empty", "hidden", "mixed", "nsfw", "safe", "unrated"}));
  EXPECT_EQ(titles(rs[4]), (std::vector<std::string>{"Full Color Hentai", "Berserk"}));
  EXPECT_EQ(breaker->State("empty")->failures, 2);

  rs = agg.SearchAll(ctx, "q");
  ASSERT_EQ(rs.size(), 8u);
  EXPECT_FALSE(breaker->State("empty")) << "a search with zero titles is a success";
  EXPECT_EQ(breaker->ExportJSON(), "{}");
}

TEST_F(AggregatorTest, HiddenSourcesAreNotAsked) {
  auto local = add("local");
  auto x = add("x");
  add("y");
  Aggregator agg(registry);
  auto rs = agg.SearchAllExcept(ctx, "q", {"local", "x"});
  EXPECT_EQ(ids(rs), (std::vector<std::string>{"local", "y"}));
  EXPECT_EQ(local->calls, 1);
  EXPECT_EQ(x->calls, 0);
  EXPECT_EQ(ids(agg.SearchAllExcept(ctx, "q", {})), (std::vector<std::string>{"local", "x", "y"}));
  EXPECT_TRUE(Aggregator(NewRegistry()).SearchAll(ctx, "q").empty());
}

}  // namespace
}  // namespace korvel::source

namespace korvel::source {
namespace {

// A page closed mid-search is no failure of the sources: three of them must
// not put every source to sleep.
TEST_F(AggregatorTest, ACallerThatGoesAwayCountsNoFailure) {
  add("slow", Behaviour{.delay = 30s});
  auto breaker = std::make_shared<Breaker>();
  Aggregator agg(registry, breaker);
  for (int i = 0; i < 3; ++i) {
    util::Context caller = ctx.WithCancel();
    std::thread canceller([&] {
      board->WaitFor(util::Context(), [&] { return board->active == 1; });
      caller.Cancel();
    });
    auto rs = agg.SearchAll(caller, "q");
    canceller.join();
    ASSERT_EQ(rs.size(), 1u);
    EXPECT_TRUE(rs[0].err);
    ASSERT_TRUE(board->WaitFor(util::Context(), [&] { return board->active == 0; }));
  }
  EXPECT_FALSE(breaker->State("slow"));
  EXPECT_FALSE(breaker->ShouldSkip("slow"));
}

TEST_F(AggregatorTest, SearchOnlyAsksOneProvider) {
  add("a");
  add("b", Behaviour{.titles = {"B1", "B2"}});
  Aggregator agg(registry, std::make_shared<Breaker>());
  auto rs = agg.SearchOnly(ctx, "q", "b");
  ASSERT_EQ(ids(rs), std::vector<std::string>{"b"});
  EXPECT_EQ(titles(rs[0]), (std::vector<std::string>{"B1", "B2"}));
  EXPECT_TRUE(agg.SearchOnly(ctx, "q", "nope").empty());
}

}  // namespace
}  // namespace korvel::source
