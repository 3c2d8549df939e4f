#pragma once
// The integrity check: its state and last report, and starting a run.
#include <memory>

#include "http/types.hpp"
#include "util/context.hpp"

namespace korvel::integrity {
class Checker;
}

namespace korvel::handlers {

class IntegrityHandler {
 public:
  // Runs started here get runCtx, not the request's: a run goes on after its
  // request is answered, and ends only with the server.
  IntegrityHandler(std::shared_ptr<integrity::Checker> checker, util::Context runCtx = {});

  http::Response Get(http::Request& r);    // GET /api/v1/integrity
  http::Response Check(http::Request& r);  // POST /api/v1/integrity/check

 private:
  std::shared_ptr<integrity::Checker> checker_;
  util::Context run_ctx_;
};

}  // namespace korvel::handlers
