#include "api/handlers/onboarding_handler.hpp"

#include <boost/json.hpp>
#include <filesystem>

#include "httpx/json.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace fs = std::filesystem;

http::Response OnboardingHandler::Get(http::Request&) {
  bool show = false;
  if (!dataDir_.empty()) {
    const fs::path marker = fs::path(dataDir_) / kGuideMarker;
    // Removing is the test: of two requests racing, only the one that
    // removed the marker offers the guide.
    std::error_code ec;
    show = fs::remove(marker, ec);
    std::error_code ec2;
    if (ec && fs::exists(marker, ec2)) {
      // Undeletable marker: offer the guide anyway rather than never.
      show = true;
      if (log_) log_->Warn("guide_marker_remove_failed", {{"path", marker.string()}, {"error", ec.message()}});
    }
  }
  return httpx::WriteJSON(200, boost::json::object{{"show_guide", show}});
}

}  // namespace korvel::handlers
