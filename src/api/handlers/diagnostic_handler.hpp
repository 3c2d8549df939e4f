#pragma once
// GET /api/v1/diagnostic: the masked diagnostic report. It never fails: a
// section whose data cannot be read is left out or reduced.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "diagnostic/report.hpp"
#include "http/types.hpp"

namespace korvel::repository {
class MangaRepository;
class DownloadJobRepository;
}  // namespace korvel::repository
namespace korvel::source {
class Registry;
}

namespace korvel::handlers {

struct DiagnosticDeps {
  std::string data_dir;
  std::string library_dir;
  std::shared_ptr<repository::MangaRepository> mangas;
  std::shared_ptr<repository::DownloadJobRepository> jobs;  // may be null
  std::shared_ptr<source::Registry> registry;               // may be null
  // The storage guard's status; empty while there is no guard.
  std::function<std::optional<diagnostic::StorageStatus>()> storage;
  std::optional<util::TimePoint> started_at;
  std::shared_ptr<util::Clock> clock = util::Clock::System();
};

class DiagnosticHandler {
 public:
  explicit DiagnosticHandler(DiagnosticDeps d) : d_(std::move(d)) {}
  http::Response Get(http::Request& r);  // GET /api/v1/diagnostic

 private:
  DiagnosticDeps d_;
};

}  // namespace korvel::handlers
