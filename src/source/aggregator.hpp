#pragma once
// Asks many providers the same question at once (a title search, a popular
// listing) and returns one block per provider in a stable order, without one
// slow or broken source holding up or spoiling the others.
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "source/breaker.hpp"
#include "source/provider.hpp"
#include "source/registry.hpp"

namespace korvel::source {

// One provider's answer, or why there is none.
struct AggregatedResult {
  std::string provider_id;
  std::string provider_name;
  std::string provider_language;
  std::vector<RemoteManga> mangas;  // empty on error
  // The provider's error, ErrSourceAsleep() when the breaker skipped it.
  std::optional<Error> err;
  // For skipped providers: the reason given with the last failure, and when
  // the provider may be asked again.
  std::string asleep_reason;
  std::optional<util::TimePoint> retry_at;
};

// "source mise en sommeil après plusieurs échecs": the breaker skipped the provider.
const Error& ErrSourceAsleep();
bool IsSourceAsleep(const std::optional<Error>& err);

// A call cut at its deadline frees its slot at once, even when its provider
// ignores the context and is still working: that call thread finishes on its
// own later, so such providers can briefly run beyond the limit.
struct AggregatorOptions {
  int concurrency = 0;                  // providers asked at once; 0 or less: the default
  std::chrono::milliseconds timeout{};  // per provider and call; 0 or less: 10 s
};

// Providers asked at once for n providers: the configured value when above 0,
// else n clamped to 5..16.
int FanOutConcurrency(int configured, size_t n);
// Time allowed to each provider: the configured value when above 0, else 10 s.
std::chrono::milliseconds FanOutTimeout(std::chrono::milliseconds configured);

class Aggregator {
 public:
  static constexpr int kMinConcurrency = 5;
  static constexpr int kMaxConcurrency = 16;
  static constexpr std::chrono::milliseconds kDefaultTimeout{10000};

  // A null breaker never skips and records nothing.
  explicit Aggregator(std::shared_ptr<Registry> registry, std::shared_ptr<Breaker> breaker = nullptr,
                      AggregatorOptions options = {});

  // Search(query, page 0) on every provider, in registry order.
  std::vector<AggregatedResult> SearchAll(const util::Context& ctx, const std::string& query);
  // The same without the hidden providers (the local library is never hidden).
  std::vector<AggregatedResult> SearchAllExcept(const util::Context& ctx, const std::string& query,
                                                const std::vector<std::string>& hidden);
  // Popular(page 0) on the providers that can list popular titles; without
  // adult content, providers not rated "SAFE" are left out and adult series
  // removed. An empty listing counts as a failure of the source.
  std::vector<AggregatedResult> PopularAllExcept(const util::Context& ctx, bool includeAdult,
                                                 const std::vector<std::string>& hidden);

  // Search(query, page 0) on that one provider, through the breaker; empty
  // when no provider has that identifier.
  std::vector<AggregatedResult> SearchOnly(const util::Context& ctx, const std::string& query, const std::string& id);

  const std::shared_ptr<Breaker>& GetBreaker() const { return breaker_; }
  const std::shared_ptr<Registry>& GetRegistry() const { return registry_; }

  // The question asked of each provider.
  using Call = std::function<Result<SearchPage>(Provider&, const util::Context&)>;

 private:
  std::vector<AggregatedResult> fanOut(const util::Context& ctx,
                                       const std::vector<std::shared_ptr<Provider>>& providers, const Call& call) const;
  std::vector<AggregatedResult> fanOutTracked(const util::Context& ctx,
                                              const std::vector<std::shared_ptr<Provider>>& providers, const Call& call,
                                              bool emptyIsFailure) const;

  std::shared_ptr<Registry> registry_;
  std::shared_ptr<Breaker> breaker_;
  AggregatorOptions options_;
};

}  // namespace korvel::source
