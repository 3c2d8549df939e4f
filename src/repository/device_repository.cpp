/*
 * Stores paired devices and reads them back in the column order ReadDevice expects. Writes go
 * through the connection from Acquire, lookups through the one from Read. Revoking keeps the row
 * and only fills revoked_at, which is the field the active count tests.
 */
#include "repository/device_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {

constexpr const char* kInsert = "INSERT INTO devices (name) VALUES (?)";
constexpr const char* kByID = "SELECT " KORVEL_DEVICE_COLUMNS " FROM devices WHERE id = ?";
// Devices with the same created_at are ordered by id, so the list does not shuffle between calls.
constexpr const char* kList = "SELECT " KORVEL_DEVICE_COLUMNS " FROM devices ORDER BY created_at ASC, id ASC";
// Tests for the empty string; a NULL would not match and the device would go uncounted.
constexpr const char* kCountActive = "SELECT COUNT(*) FROM devices WHERE revoked_at = ''";
constexpr const char* kRevoke = "UPDATE devices SET revoked_at = " KORVEL_SQL_NOW " WHERE id = ?";
constexpr const char* kTouch = "UPDATE devices SET last_seen_at = " KORVEL_SQL_NOW " WHERE id = ?";

}  // namespace

Result<Device> DeviceRepository::Create(const util::Context& ctx, std::string_view name) {
  int64_t id = 0;
  {
    // The id is read while the writer is still held, and the inner scope ends before GetByID takes
    // a read connection.
    auto c = db_->Acquire();
    TRY_WRAP(c.Run(kInsert, name), "insert device");
    id = c.LastInsertId();
  }
  auto d = GetByID(ctx, id);
  if (!d) return Wrap(d.error(), "read inserted device id");
  return d;
}

Result<Device> DeviceRepository::GetByID(const util::Context& ctx, int64_t id) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kByID), "scan device");
  st.Bind(1, id);
  // A step that succeeds without a row means the id is unknown, which is reported as NotFound.
  if (!TRY_WRAP(st.Step(), "scan device")) return NoRows("scan device");
  return ReadDevice(st);
}

Result<std::vector<Device>> DeviceRepository::List(const util::Context& ctx) {
  auto c = db_->Read();
  auto st = TRY_WRAP(c.Prepare(kList), "list devices");
  std::vector<Device> out;
  while (TRY_WRAP(st.Step(), "list devices")) out.push_back(ReadDevice(st));
  return out;
}

Result<int64_t> DeviceRepository::CountActive(const util::Context& ctx) {
  auto c = db_->Read();
  return TRY_WRAP(c.QueryInt(kCountActive), "count active devices");
}

Result<void> DeviceRepository::Revoke(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kRevoke, id), "revoke device {}", id);
  return {};
}

Result<void> DeviceRepository::TouchLastSeen(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(kTouch, id), "touch device {}", id);
  return {};
}

StatementSet statements::Devices() { return {"device", {kInsert, kByID, kList, kCountActive, kRevoke, kTouch}}; }

}  // namespace korvel::repository
