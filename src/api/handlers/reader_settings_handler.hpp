#pragma once
// Reader settings of a series and the owner's defaults. A write replaces the
// whole record: clients send back the full object they read.
#include <memory>

#include "http/types.hpp"

namespace korvel::repository {
class MangaReaderSettingsRepository;
}

namespace korvel::util {
class Logger;
}

namespace korvel::handlers {

class ReaderSettingsHandler {
 public:
  explicit ReaderSettingsHandler(std::shared_ptr<repository::MangaReaderSettingsRepository> settings,
                                 std::shared_ptr<util::Logger> log = nullptr);

  http::Response GetDefaults(http::Request& r);     // GET /api/v1/reader-settings/defaults
  http::Response UpdateDefaults(http::Request& r);  // PUT /api/v1/reader-settings/defaults
  http::Response Get(http::Request& r);             // GET /api/v1/mangas/{id}/reader-settings
  http::Response Update(http::Request& r);          // PUT /api/v1/mangas/{id}/reader-settings

 private:
  std::shared_ptr<repository::MangaReaderSettingsRepository> settings_;
  std::shared_ptr<util::Logger> log_;
};

}  // namespace korvel::handlers
