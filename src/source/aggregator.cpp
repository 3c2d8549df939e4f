#include "source/aggregator.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "source/adult_filter.hpp"
#include "source/source_order.hpp"

namespace korvel::source {

namespace {

constexpr std::string_view kReasonNoAnswer = "la source n'a pas répondu";
constexpr std::string_view kReasonNoTitles = "la source répond mais ne renvoie aucun titre";

// What the caller and every call thread of one fan-out share. A call thread
// holds it by shared_ptr, so a provider that ignores its context and returns
// long after the fan-out has answered still writes into live memory.
struct FanOutState {
  std::mutex mu;
  std::condition_variable cv;
  int free_slots = 0;
  size_t pending = 0;  // calls whose outcome is not settled yet
  std::vector<std::optional<Result<SearchPage>>> outcomes;
  std::vector<bool> returned;  // the provider call itself has come back

  // The first outcome of call i wins: the provider's answer, or its context
  // ending (deadline, caller cancelled). Settling frees the call's slot.
  void Settle(size_t i, Result<SearchPage> r) {
    {
      std::lock_guard l(mu);
      if (outcomes[i]) return;
      outcomes[i] = std::move(r);
      ++free_slots;
      --pending;
    }
    cv.notify_all();
  }
};

Result<SearchPage> callProvider(const Aggregator::Call& call, Provider& p, const util::Context& ctx) {
  try {
    return call(p, ctx);
  } catch (const std::exception& e) {
    return Errorf("provider {}: {}", p.ID(), e.what());
  } catch (...) {
    return Errorf("provider {}: unknown exception", p.ID());
  }
}

}  // namespace

const Error& ErrSourceAsleep() {
  static const Error e{ErrorKind::Other, "source mise en sommeil après plusieurs échecs"};
  return e;
}

bool IsSourceAsleep(const std::optional<Error>& err) {
  return err && err->kind == ErrSourceAsleep().kind && err->message == ErrSourceAsleep().message;
}

int FanOutConcurrency(int configured, size_t n) {
  if (configured > 0) return configured;
  return static_cast<int>(std::clamp<size_t>(n, Aggregator::kMinConcurrency, Aggregator::kMaxConcurrency));
}

std::chrono::milliseconds FanOutTimeout(std::chrono::milliseconds configured) {
  return configured.count() > 0 ? configured : Aggregator::kDefaultTimeout;
}

Aggregator::Aggregator(std::shared_ptr<Registry> registry, std::shared_ptr<Breaker> breaker, AggregatorOptions options)
    : registry_(std::move(registry)), breaker_(std::move(breaker)), options_(options) {}

std::vector<AggregatedResult> Aggregator::SearchAll(const util::Context& ctx, const std::string& query) {
  return SearchAllExcept(ctx, query, {});
}

std::vector<AggregatedResult> Aggregator::SearchAllExcept(const util::Context& ctx, const std::string& query,
                                                          const std::vector<std::string>& hidden) {
  auto providers = FilterHidden(registry_->List(), hidden);
  Call search = [query](Provider& p, const util::Context& c) { return p.Search(c, query, 0, SearchFilters{}); };
  return fanOutTracked(ctx, providers, search, false);
}

std::vector<AggregatedResult> Aggregator::SearchOnly(const util::Context& ctx, const std::string& query,
                                                     const std::string& id) {
  auto provider = registry_->Get(id);
  if (!provider) return {};
  Call search = [query](Provider& p, const util::Context& c) { return p.Search(c, query, 0, SearchFilters{}); };
  return fanOutTracked(ctx, {provider}, search, false);
}

std::vector<AggregatedResult> Aggregator::PopularAllExcept(const util::Context& ctx, bool includeAdult,
                                                           const std::vector<std::string>& hidden) {
  std::vector<std::shared_ptr<Provider>> selected;
  for (auto& p : registry_->List()) {
    if (!dynamic_cast<PopularProvider*>(p.get()) || !p->Capabilities().popular) continue;
    if (!includeAdult)
      if (auto* rated = dynamic_cast<ContentRated*>(p.get()); rated && rated->ContentWarning() != "SAFE") continue;
    selected.push_back(std::move(p));
  }
  selected = FilterHidden(std::move(selected), hidden);
  Call popular = [](Provider& p, const util::Context& c) { return dynamic_cast<PopularProvider&>(p).Popular(c, 0); };
  auto results = fanOutTracked(ctx, selected, popular, true);
  if (!includeAdult) results = FilterAdultWorks(std::move(results));
  return results;
}

std::vector<AggregatedResult> Aggregator::fanOutTracked(const util::Context& ctx,
                                                        const std::vector<std::shared_ptr<Provider>>& providers,
                                                        const Call& call, bool emptyIsFailure) const {
  std::vector<std::shared_ptr<Provider>> live;
  std::vector<AggregatedResult> asleep;
  for (const auto& p : providers) {
    auto id = p->ID();
    if (!breaker_ || !breaker_->ShouldSkip(id)) {
      live.push_back(p);
      continue;
    }
    auto state = breaker_->State(id).value_or(BreakerState{});  // a wake in between leaves it empty
    asleep.push_back(AggregatedResult{.provider_id = id,
                                      .provider_name = p->Name(),
                                      .provider_language = p->Language(),
                                      .err = ErrSourceAsleep(),
                                      .asleep_reason = state.reason,
                                      .retry_at = state.retry_at});
  }

  auto results = fanOut(ctx, live, call);
  if (breaker_) {
    for (const auto& r : results) {
      // The caller went away (a page closed mid-search): the sources did
      // nothing wrong, and three such searches must not put them to sleep.
      if (r.err && ctx.Done()) continue;
      if (r.err)
        breaker_->RecordFailure(r.provider_id, kReasonNoAnswer);
      else if (emptyIsFailure && r.mangas.empty())
        breaker_->RecordFailure(r.provider_id, kReasonNoTitles);
      else
        breaker_->RecordSuccess(r.provider_id);
    }
  }
  for (auto& a : asleep) results.push_back(std::move(a));
  return results;
}

std::vector<AggregatedResult> Aggregator::fanOut(const util::Context& ctx,
                                                 const std::vector<std::shared_ptr<Provider>>& providers,
                                                 const Call& call) const {
  const size_t n = providers.size();
  const auto timeout = FanOutTimeout(options_.timeout);
  auto st = std::make_shared<FanOutState>();
  st->free_slots = FanOutConcurrency(options_.concurrency, n);
  st->pending = n;
  st->outcomes.resize(n);
  st->returned.assign(n, false);
  std::vector<std::thread> threads(n);

  for (size_t i = 0; i < n; ++i) {
    {
      std::unique_lock l(st->mu);
      st->cv.wait(l, [&] { return st->free_slots > 0; });
      --st->free_slots;
    }
    util::Context callCtx = ctx.WithTimeout(timeout);
    // The deadline or the caller going away settles the call at once, even
    // when the provider does not watch its context. The hook fires exactly
    // once (the thread cancels the context when the provider returns), which
    // also frees the context it holds.
    callCtx.OnCancel([st, i, callCtx] { st->Settle(i, callCtx.Err().error()); });
    if (callCtx.Done()) continue;  // caller already gone: settled by the hook, nothing to ask
    try {
      threads[i] = std::thread([st, i, callCtx, provider = providers[i], call] {
        auto r = callProvider(call, *provider, callCtx);
        {
          std::lock_guard l(st->mu);
          st->returned[i] = true;
        }
        st->Settle(i, std::move(r));
        callCtx.Cancel();
      });
    } catch (const std::system_error& e) {
      st->Settle(i, Errorf("start provider call: {}", e.what()));
      callCtx.Cancel();
    }
  }

  {
    std::unique_lock l(st->mu);
    st->cv.wait(l, [&] { return st->pending == 0; });
  }
  // Threads whose provider has answered are joined; one still inside a
  // provider past its deadline is left to finish alone on the shared state.
  for (size_t i = 0; i < n; ++i) {
    if (!threads[i].joinable()) continue;
    bool returned;
    {
      std::lock_guard l(st->mu);
      returned = st->returned[i];
    }
    if (returned)
      threads[i].join();
    else
      threads[i].detach();
  }

  // Taken under the lock: a straggler may still look at its entry. Every
  // entry is settled (pending reached 0) and stays engaged once moved from.
  std::vector<Result<SearchPage>> outcomes;
  outcomes.reserve(n);
  {
    std::lock_guard l(st->mu);
    for (auto& o : st->outcomes) outcomes.push_back(std::move(*o));
  }

  std::vector<AggregatedResult> out(n);
  for (size_t i = 0; i < n; ++i) {
    const auto& p = *providers[i];
    auto& r = out[i];
    r.provider_id = p.ID();
    r.provider_name = p.Name();
    r.provider_language = p.Language();
    if (outcomes[i])
      r.mangas = std::move(outcomes[i]->results);
    else
      r.err = std::move(outcomes[i].error());
  }
  return out;
}

}  // namespace korvel::source
