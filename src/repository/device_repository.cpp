#include "repository/device_repository.hpp"

#include "database/sqlite.hpp"

namespace korvel::repository {

namespace {

constexpr std::string_view kNow = "strftime('%Y-%m-%dT%H:%M:%fZ','now')";
constexpr const char* kColumns = "SELECT id, name, created_at, last_seen_at, revoked_at FROM devices";

Device readDevice(const database::Stmt& st) {
  return Device{st.Int(0), st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
}

Error noRows() { return Error{ErrorKind::NotFound, "sql: no rows in result set"}; }

}  // namespace

Result<Device> DeviceRepository::Create(const util::Context& ctx, std::string_view name) {
  int64_t id = 0;
  {
    auto c = db_->Acquire();
    auto st = TRY_WRAP(c.Prepare("INSERT INTO devices (name) VALUES (?)"), "insert device");
    st.Bind(1, name);
    TRY_WRAP(st.Run(), "insert device");
    id = c.LastInsertId();
  }
  auto d = GetByID(ctx, id);
  if (!d) return Wrap(d.error(), "read inserted device id");
  return d;
}

Result<Device> DeviceRepository::GetByID(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  auto st = TRY_WRAP(c.Prepare(std::string(kColumns) + " WHERE id = ?"), "scan device");
  st.Bind(1, id);
  if (!TRY_WRAP(st.Step(), "scan device")) return Wrap(noRows(), "scan device");
  return readDevice(st);
}

Result<std::vector<Device>> DeviceRepository::List(const util::Context& ctx) {
  auto c = db_->Acquire();
  auto st = TRY_WRAP(c.Prepare(std::string(kColumns) + " ORDER BY created_at ASC, id ASC"), "list devices");
  std::vector<Device> out;
  while (TRY_WRAP(st.Step(), "list devices")) out.push_back(readDevice(st));
  return out;
}

Result<int64_t> DeviceRepository::CountActive(const util::Context& ctx) {
  auto c = db_->Acquire();
  return TRY_WRAP(c.QueryInt("SELECT COUNT(*) FROM devices WHERE revoked_at = ''"), "count active devices");
}

Result<void> DeviceRepository::Revoke(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(fmt::format("UPDATE devices SET revoked_at = {} WHERE id = ?", kNow), id), "revoke device {}", id);
  return {};
}

Result<void> DeviceRepository::TouchLastSeen(const util::Context& ctx, int64_t id) {
  auto c = db_->Acquire();
  TRY_WRAP(c.Run(fmt::format("UPDATE devices SET last_seen_at = {} WHERE id = ?", kNow), id), "touch device {}", id);
  return {};
}

}  // namespace korvel::repository
