#pragma once
// The source engine (Suwayomi) from the settings screen: its state, its
// extensions, and the two source settings (adult content, languages).
#include <memory>

#include "http/types.hpp"

namespace korvel::source {
class SuwayomiGateway;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class SuwayomiHandler {
 public:
  SuwayomiHandler(std::shared_ptr<source::SuwayomiGateway> gateway, std::shared_ptr<util::Logger> log);

  http::Response Status(http::Request& r);              // GET /api/v1/suwayomi/status
  http::Response Extensions(http::Request& r);          // GET /api/v1/suwayomi/extensions
  http::Response InstallExtension(http::Request& r);    // POST /api/v1/suwayomi/extensions/{pkgName}/install
  http::Response UninstallExtension(http::Request& r);  // POST /api/v1/suwayomi/extensions/{pkgName}/uninstall
  http::Response GetSettings(http::Request& r);         // GET /api/v1/suwayomi/settings
  http::Response UpdateSettings(http::Request& r);      // PUT /api/v1/suwayomi/settings

 private:
  std::shared_ptr<source::SuwayomiGateway> gateway_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
