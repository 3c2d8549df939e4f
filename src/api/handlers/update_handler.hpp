#pragma once
// The updater's endpoints: status, a check on demand, and installing.
#include <memory>

#include "http/types.hpp"
#include "util/context.hpp"

namespace korvel::update {
class Updater;
}

namespace korvel::handlers {

class UpdateHandler {
 public:
  // An installation runs under serverCtx: a page closed meanwhile does not stop it.
  UpdateHandler(std::shared_ptr<update::Updater> updater, util::Context serverCtx);

  http::Response Status(http::Request& r);   // GET /api/v1/update/status
  http::Response Check(http::Request& r);    // POST /api/v1/update/check
  http::Response Install(http::Request& r);  // POST /api/v1/update/install

 private:
  std::shared_ptr<update::Updater> updater_;
  util::Context server_ctx_;
};

}  // namespace korvel::handlers
