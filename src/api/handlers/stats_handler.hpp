#pragma once
// Library and reading statistics, computed on every request from the tables.
#include <memory>

#include "http/types.hpp"
#include "util/clock.hpp"

namespace korvel::repository {
class StatsRepository;
}

namespace korvel::handlers {

class StatsHandler {
 public:
  explicit StatsHandler(std::shared_ptr<repository::StatsRepository> stats,
                        std::shared_ptr<util::Clock> clock = util::Clock::System())
      : stats_(std::move(stats)), clock_(std::move(clock)) {}

  http::Response Get(http::Request& r);  // GET /api/v1/stats

 private:
  std::shared_ptr<repository::StatsRepository> stats_;
  std::shared_ptr<util::Clock> clock_;
};

}  // namespace korvel::handlers
