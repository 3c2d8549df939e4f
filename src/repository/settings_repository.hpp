#pragma once
// Key/value settings (table app_settings). Every value is text: bools are
// "true"/"false" (anything but exactly "true" reads as false), lists are JSON
// arrays of texts.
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

// Every settings key the program uses, with what counts when it is absent.
namespace settings {
// Folder path of the library; empty means "library" in the data directory.
inline constexpr std::string_view kLibraryDir = "library_dir";
// Sort of the library grid.
inline constexpr std::string_view kLibrarySort = "library_sort";
inline constexpr std::string_view kLibrarySortDefault = "title";
// Only "off" has an effect: no automatic Tailscale attempt at start.
inline constexpr std::string_view kRemoteAccess = "remote_access";
inline constexpr std::string_view kRemoteAccessDefault = "auto";
// JSON exported by the circuit breaker; empty starts it clean.
inline constexpr std::string_view kBreakerState = "breaker_state";
// List of language codes.
inline constexpr std::string_view kEnabledLanguages = "enabled_languages";
inline const std::vector<std::string> kEnabledLanguagesDefault{"all", "fr"};
// Bool.
inline constexpr std::string_view kShowAdultContent = "show_adult_content";
inline constexpr bool kShowAdultContentDefault = false;
// Lists of source ids; empty by default.
inline constexpr std::string_view kHiddenSources = "hidden_sources";
inline constexpr std::string_view kSourceOrder = "source_order";
// Bool.
inline constexpr std::string_view kReadaheadEnabled = "readahead_enabled";
inline constexpr bool kReadaheadEnabledDefault = false;
// Decimal integer, megabytes.
inline constexpr std::string_view kStorageMinFreeMB = "storage_min_free_mb";
inline constexpr std::string_view kStorageMinFreeMBDefault = "2048";
// JSON object of default reader settings; absent means built-in defaults.
inline constexpr std::string_view kReaderDefaults = "reader_defaults";
// The claimed public alias, and the credential generated for the alias service.
inline constexpr std::string_view kRemoteAlias = "remote_alias";
inline constexpr std::string_view kRemoteAliasSecret = "remote_alias_secret";
}  // namespace settings

class SettingsRepository {
 public:
  explicit SettingsRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // The stored text, or fallback when the key has no row.
  Result<std::string> GetString(const util::Context& ctx, std::string_view key, std::string_view fallback);
  // fallback when absent, else whether the text is exactly "true".
  Result<bool> GetBool(const util::Context& ctx, std::string_view key, bool fallback);
  // fallback when absent, else the decoded JSON array (undecodable text is an error).
  Result<std::vector<std::string>> GetStringSlice(const util::Context& ctx, std::string_view key,
                                                  const std::vector<std::string>& fallback);

  Result<void> SetString(const util::Context& ctx, std::string_view key, std::string_view value);
  Result<void> SetBool(const util::Context& ctx, std::string_view key, bool value);
  Result<void> SetStringSlice(const util::Context& ctx, std::string_view key, const std::vector<std::string>& values);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
