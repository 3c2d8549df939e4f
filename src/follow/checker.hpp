#pragma once
// Watches followed series for new chapters: every 15 minutes, the follows not
// checked for 6 hours (8 at a time) ask their source how many chapters it
// lists now. The first look only sets the baseline.
#include <chrono>
#include <memory>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/log.hpp"

namespace korvel::repository {
class FollowRepository;
struct MangaFollow;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
}

namespace korvel::follow {

class Checker {
 public:
  static constexpr std::chrono::seconds kFirstPass{90};
  static constexpr std::chrono::minutes kPeriod{15};
  static constexpr std::chrono::hours kDueAfter{6};
  static constexpr int kPerPass = 8;
  static constexpr std::chrono::seconds kProviderLimit{30};

  Checker(std::shared_ptr<repository::FollowRepository> follows, std::shared_ptr<source::Registry> registry,
          std::shared_ptr<util::Logger> log, std::shared_ptr<util::Clock> clock = nullptr);

  // Until ctx ends: a first pass after 90 seconds, then one every 15 minutes.
  void Run(const util::Context& ctx);
  // One pass over the follows due now.
  void RunOnce(const util::Context& ctx);

 private:
  void checkOne(const util::Context& ctx, const repository::MangaFollow& f);

  std::shared_ptr<repository::FollowRepository> follows_;
  std::shared_ptr<source::Registry> registry_;
  std::shared_ptr<util::Logger> log_;
  std::shared_ptr<util::Clock> clock_;
};

// New chapters found by a check: none on the first look (baseline -1) or when
// the source lists no more than before.
int64_t NewChapters(int64_t lastSeen, int64_t seen);

}  // namespace korvel::follow
