#pragma once
// CBZ import: upload with preview, confirmation, cancellation, and the import
// of archives already in the library folder. Every success that adds
// chapters ends with a library scan so they show at once.
#include <cstdint>
#include <memory>

#include "http/types.hpp"

namespace korvel::cbzimport {
class Importer;
}
namespace korvel::scanner {
class Scanner;
}
namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class ImportHandler {
 public:
  // Uploads are bounded by this many bytes (4 GiB).
  static constexpr uint64_t kUploadLimit = 4ull << 30;

  ImportHandler(std::shared_ptr<cbzimport::Importer> importer, std::shared_ptr<scanner::Scanner> scanner,
                std::shared_ptr<util::Logger> log = nullptr);

  http::Response Inspect(http::Request& r);      // POST /api/v1/import (streamed multipart, field "archive")
  http::Response Confirm(http::Request& r);      // POST /api/v1/import/{id}/confirm
  http::Response Cancel(http::Request& r);       // DELETE /api/v1/import/{id}
  http::Response ScanLibrary(http::Request& r);  // POST /api/v1/import/scan-library

 private:
  void rescan(http::Request& r);
  std::shared_ptr<cbzimport::Importer> importer_;
  std::shared_ptr<scanner::Scanner> scanner_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
