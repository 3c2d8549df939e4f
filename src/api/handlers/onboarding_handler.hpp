#pragma once
// Whether the web reader shows its welcome guide: once per marker file
// "show-guide-once" that the installer leaves in the data directory.
#include <memory>
#include <string>

#include "http/types.hpp"

namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class OnboardingHandler {
 public:
  explicit OnboardingHandler(std::string dataDir, std::shared_ptr<util::Logger> log = nullptr)
      : dataDir_(std::move(dataDir)), log_(std::move(log)) {}

  http::Response Get(http::Request& r);  // GET /api/v1/onboarding

 private:
  std::string dataDir_;
  std::shared_ptr<util::Logger> log_;
};

inline constexpr const char* kGuideMarker = "show-guide-once";

}  // namespace korvel::handlers
