#pragma once
// Where the library lives: read and change the folder, pick it with the
// desktop's folder picker, open it in the file manager, rescan it on demand.
// A new folder is only used from the next start of the server; the scanner
// here keeps the folder it was started with.
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/types.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::repository {
class SettingsRepository;
}
namespace korvel::scanner {
class Scanner;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class LibraryHandler {
 public:
  // The library folder defaults to dataDir/library; scanner works over the
  // folder resolved at start.
  LibraryHandler(std::shared_ptr<repository::SettingsRepository> settings, std::string dataDir,
                 std::shared_ptr<scanner::Scanner> scanner, std::shared_ptr<util::Logger> log);

  http::Response GetSettings(http::Request& r);     // GET /api/v1/library/settings
  http::Response UpdateSettings(http::Request& r);  // PUT /api/v1/library/settings
  http::Response BrowseFolder(http::Request& r);    // POST /api/v1/library/browse-folder
  http::Response OpenFolder(http::Request& r);      // POST /api/v1/library/open-folder
  http::Response Rescan(http::Request& r);          // POST /api/v1/library/rescan

 private:
  std::shared_ptr<repository::SettingsRepository> settings_;
  std::string dataDir_;
  std::shared_ptr<scanner::Scanner> scanner_;
  std::shared_ptr<util::Logger> log_;
};

// Creates dir with its parents (0755), then writes and deletes a small probe
// file in it; the first failure, with the system's reason. A path that could
// not be created whole is refused before any folder is made.
Result<void> validateWritableDir(const std::string& dir);

}  // namespace korvel::handlers
