#pragma once
// Paired devices (table devices). A device is active while revoked_at is empty.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

struct Device {
  int64_t id = 0;
  std::string name;
  std::string created_at;
  std::string last_seen_at;
  std::string revoked_at;  // empty while active

  bool Active() const { return revoked_at.empty(); }
};

class DeviceRepository {
 public:
  explicit DeviceRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  Result<Device> Create(const util::Context& ctx, std::string_view name);
  Result<Device> GetByID(const util::Context& ctx, int64_t id);
  // Every device, revoked ones included, oldest first. last_seen_at may lag
  // the latest visit by up to a second: the session check notes visits in
  // memory and auth::VisitRecorder writes them once a second.
  Result<std::vector<Device>> List(const util::Context& ctx);
  Result<int64_t> CountActive(const util::Context& ctx);
  // Sets revoked_at to now even when already set; an unknown id is no error.
  Result<void> Revoke(const util::Context& ctx, int64_t id);
  Result<void> TouchLastSeen(const util::Context& ctx, int64_t id);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
