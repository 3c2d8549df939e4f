#pragma once
// Paired devices: list and revoke.
#include <memory>

#include <boost/json/object.hpp>

#include "auth/manager.hpp"
#include "http/types.hpp"
#include "repository/device_repository.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

// {"id","name","created_at","last_seen_at"}, as every device answer shows it.
boost::json::object deviceDTO(const repository::Device& d);

class DeviceHandler {
 public:
  DeviceHandler(std::shared_ptr<auth::Manager> manager, repository::DeviceRepository devices,
                std::shared_ptr<util::Logger> log = nullptr);

  http::Response List(http::Request& r);    // GET /devices
  http::Response Revoke(http::Request& r);  // DELETE /devices/{id}

 private:
  std::shared_ptr<auth::Manager> manager_;
  repository::DeviceRepository devices_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
