/*
 * Serves the free-space threshold of downloads over HTTP, answering a read and a successful update
 * alike with the guard's status at that moment.
 */
#include "api/handlers/storage_handler.hpp"

#include <boost/json.hpp>

#include "api/handlers/json_body.hpp"
#include "downloader/storage_guard.hpp"
#include "httpx/json.hpp"
#include "httpx/problems.hpp"
#include "util/log.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using httpx::Problem;

namespace {

json::object statusDTO(const downloader::StorageStatus& s) {
  json::object o;
  o["free_bytes"] = s.free_bytes;
  o["min_free_mb"] = s.min_free_mb;
  o["blocked"] = s.blocked;
  return o;
}

}  // namespace

// A null log becomes a discarding logger, so Update can dereference log_ without testing it.
StorageHandler::StorageHandler(std::shared_ptr<downloader::StorageGuard> guard, std::shared_ptr<util::Logger> log,
                               std::function<void()> changed)
    : guard_(std::move(guard)), log_(log ? std::move(log) : util::Logger::Discard()), changed_(std::move(changed)) {}

http::Response StorageHandler::Get(http::Request& r) { return httpx::WriteJSON(200, statusDTO(guard_->Status(r.ctx))); }

http::Response StorageHandler::Update(http::Request& r) {
  auto body = JSONBody::Parse(r.body);
  std::optional<int64_t> mb;
  // A body that does not parse, a value Int refuses and an mb left empty all get the same answer;
  // the last test also guards the *mb below.
  if (!body || !body->Int("min_free_mb", mb) || !mb) return httpx::Answer(Problem::MissingMinFreeMB);
  if (auto s = guard_->SetMinFreeMB(r.ctx, *mb); !s) {
    if (s.error().Is(ErrorKind::Invalid)) return httpx::Answer(Problem::InvalidThreshold);
    return httpx::Fail(r, *log_, s.error(), Problem::ThresholdSaveFailed);
  }
  // Runs only after the save succeeded; an empty function is skipped because calling one would
  // throw.
  if (changed_) changed_();
  return httpx::WriteJSON(200, statusDTO(guard_->Status(r.ctx)));
}

}  // namespace korvel::handlers
