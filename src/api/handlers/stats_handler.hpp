#pragma once
// Library and reading statistics, computed on every request from the tables.
#include <memory>

#include "http/types.hpp"
#include "util/clock.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::handlers {

class StatsHandler {
 public:
  explicit StatsHandler(std::shared_ptr<database::Db> db, std::shared_ptr<util::Clock> clock = util::Clock::System())
      : db_(std::move(db)), clock_(std::move(clock)) {}

  http::Response Get(http::Request& r);  // GET /api/v1/stats

 private:
  std::shared_ptr<database::Db> db_;
  std::shared_ptr<util::Clock> clock_;
};

}  // namespace korvel::handlers
