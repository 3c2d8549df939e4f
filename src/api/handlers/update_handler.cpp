/*
 * Exposes the updater over HTTP; Status and Check share one JSON form built from the updater's
 * current state, while a successful Install answers without a body.
 */
#include "api/handlers/update_handler.hpp"

#include <boost/json.hpp>

#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "update/updater.hpp"

namespace korvel::handlers {

namespace json = boost::json;

namespace {

// Empty texts and a false disabled are left out of the object, so clients must treat an absent
// last_error as no error; the other flags are present even when false.
http::Response statusJSON(const update::Status& s) {
  json::object o;
  o["current_version"] = s.current_version;
  o["channel"] = s.channel;
  if (!s.latest_version.empty()) o["latest_version"] = s.latest_version;
  o["update_available"] = s.update_available;
  if (!s.notes.empty()) o["notes"] = s.notes;
  o["checking"] = s.checking;
  o["installing"] = s.installing;
  if (!s.last_error.empty()) o["last_error"] = s.last_error;
  if (s.disabled) o["disabled"] = true;
  return httpx::WriteJSON(200, o);
}

}  // namespace

UpdateHandler::UpdateHandler(std::shared_ptr<update::Updater> updater, util::Context serverCtx)
    : updater_(std::move(updater)), server_ctx_(std::move(serverCtx)) {}

http::Response UpdateHandler::Status(http::Request&) { return statusJSON(updater_->GetStatus()); }

http::Response UpdateHandler::Check(http::Request& r) {
  // Nothing CheckNow returns is looked at here: the client learns the outcome from the status read
  // after it.
  updater_->CheckNow(r.ctx);
  return statusJSON(updater_->GetStatus());
}

http::Response UpdateHandler::Install(http::Request&) {
  if (auto done = updater_->Install(server_ctx_); !done) return httpx::Answer(httpx::Problem::UpdateFailed);
  return http::Response(202);
}

}  // namespace korvel::handlers
