/*
 * Keeps settings as text rows and converts them to and from bools and string lists. The getters
 * share one lookup that tells a missing row from a stored empty text, and the setters all end in
 * SetString. Both paths check the context before they ask for a connection.
 */
#include "repository/settings_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"
#include "repository/string_list.hpp"

namespace korvel::repository {
namespace {
constexpr std::string_view kGet = "SELECT value FROM app_settings WHERE key = ?";
// One statement creates or replaces the row; excluded is the row the insert proposed. ON CONFLICT
// needs key to be unique in the table.
constexpr std::string_view kSet =
    "INSERT INTO app_settings (key, value, updated_at) VALUES (?, ?, " KORVEL_SQL_NOW
    ") "
    "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at";

// The stored text, or nullopt when the key has no row.
Result<std::optional<std::string>> lookup(database::Db& db, const util::Context& ctx, std::string_view key) {
  TRY_WRAP(ctx.Err(), "get setting {}", key);
  auto conn = db.Read();
  auto st = TRY_WRAP(conn.Prepare(kGet), "get setting {}", key);
  st.Bind(1, key);
  bool row = TRY_WRAP(st.Step(), "get setting {}", key);
  // Only a missing row gives nullopt. A stored empty text is a value, so GetString returns it
  // instead of the fallback.
  if (!row) return std::optional<std::string>{};
  return std::optional<std::string>{st.Text(0)};
}
}  // namespace

Result<std::string> SettingsRepository::GetString(const util::Context& ctx, std::string_view key,
                                                  std::string_view fallback) {
  auto v = TRY(lookup(*db_, ctx, key));
  return v ? std::move(*v) : std::string(fallback);
}

Result<bool> SettingsRepository::GetBool(const util::Context& ctx, std::string_view key, bool fallback) {
  auto v = TRY(lookup(*db_, ctx, key));
  // The fallback does not cover odd text: a stored "1" reads as false even when fallback is true.
  return v ? *v == "true" : fallback;
}

Result<std::vector<std::string>> SettingsRepository::GetStringSlice(const util::Context& ctx, std::string_view key,
                                                                    const std::vector<std::string>& fallback) {
  auto v = TRY(lookup(*db_, ctx, key));
  if (!v) return fallback;
  return TRY_WRAP(DecodeStringList(*v), "decode setting {}", key);
}

Result<void> SettingsRepository::SetString(const util::Context& ctx, std::string_view key, std::string_view value) {
  TRY_WRAP(ctx.Err(), "set setting {}", key);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kSet, key, value), "set setting {}", key);
  return {};
}

Result<void> SettingsRepository::SetBool(const util::Context& ctx, std::string_view key, bool value) {
  // Writes exactly the word GetBool compares with.
  return SetString(ctx, key, value ? "true" : "false");
}

Result<void> SettingsRepository::SetStringSlice(const util::Context& ctx, std::string_view key,
                                                const std::vector<std::string>& values) {
  return SetString(ctx, key, EncodeStringList(values));
}

StatementSet statements::Settings() { return {"settings", {kGet, kSet}}; }

}  // namespace korvel::repository
