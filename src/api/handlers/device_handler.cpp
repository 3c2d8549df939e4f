/*
 * Answers the list and revoke requests for devices. Listing reads the records from the repository
 * and shapes the active ones as JSON, while revoking goes through the auth manager instead. Both
 * turn a failed result into a problem answer.
 */
#include "api/handlers/device_handler.hpp"

#include <boost/json/array.hpp>

#include "api/handlers/common.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"

namespace korvel::handlers {

boost::json::object deviceDTO(const repository::Device& d) {
  boost::json::object o;
  o["id"] = d.id;
  o["name"] = d.name;
  o["created_at"] = d.created_at;
  o["last_seen_at"] = d.last_seen_at;
  return o;
}

// A null log becomes the discarding one, because the handlers dereference log_ without a check.
DeviceHandler::DeviceHandler(std::shared_ptr<auth::Manager> manager, repository::DeviceRepository devices,
                             std::shared_ptr<util::Logger> log)
    : manager_(std::move(manager)),
      devices_(std::move(devices)),
      log_(log ? std::move(log) : util::Logger::Discard()) {}

http::Response DeviceHandler::List(http::Request& r) {
  auto all = devices_.List(r.ctx);
  if (!all) return httpx::Fail(r, *log_, all.error(), httpx::Problem::DevicesListFailed);
  boost::json::array out;
  // Inactive devices are dropped here, after the query; with none active the answer is an empty
  // array.
  for (const auto& d : *all)
    if (d.Active()) out.push_back(deviceDTO(d));
  boost::json::object body;
  body["devices"] = std::move(out);
  return httpx::WriteJSON(200, body);
}

http::Response DeviceHandler::Revoke(http::Request& r) {
  auto id = parseID(r);
  if (!id) return id.error();
  if (auto revoked = manager_->RevokeDevice(r.ctx, *id); !revoked)
    return httpx::Fail(r, *log_, revoked.error(), httpx::Problem::DeviceRevokeFailed);
  return http::Response(204);
}

}  // namespace korvel::handlers
