#pragma once
// What every repository shares: the current-time SQL expression, the
// not-found error, row readers used by more than one repository, and the
// list of statement texts each repository prepares at start-up.
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "repository/device_repository.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
class Stmt;
}  // namespace korvel::database

// The stored timestamp form (database/time.hpp), computed by SQLite. A macro
// so statement texts can be joined with it at compile time.
#define KORVEL_SQL_NOW "strftime('%Y-%m-%dT%H:%M:%fZ','now')"

namespace korvel::repository {

inline constexpr std::string_view kNow = KORVEL_SQL_NOW;
inline constexpr std::string_view kNoRowsMessage = "sql: no rows in result set";

// "sql: no rows in result set", kind NotFound.
inline Error NoRows() { return Error{ErrorKind::NotFound, std::string(kNoRowsMessage)}; }
// The same behind the repository's context: "get chapter 3: sql: no rows in result set".
template <class... A>
Error NoRows(fmt::format_string<A...> f, A&&... a) {
  return Wrap(NoRows(), f, std::forward<A>(a)...);
}

// Columns read by ReadDevice, in its order.
#define KORVEL_DEVICE_COLUMNS "id, name, created_at, last_seen_at, revoked_at"
// The device of the current row, from column `first` on.
Device ReadDevice(const database::Stmt& st, int first = 0);

// The statement texts of one repository, all fixed when the program starts.
struct StatementSet {
  std::string_view repository;
  std::vector<std::string_view> statements;
};

// Every repository's statements, one set each.
std::vector<StatementSet> AllStatements();

// Prepares each statement on the writer (where it stays cached), so an SQL
// mistake stops the start-up with the repository and the text named, rather
// than failing one request later.
Result<void> PrepareStatements(database::Db& db, std::span<const StatementSet> sets);
Result<void> PrepareStatements(database::Db& db);

// Each repository's list, defined next to its statements.
namespace statements {
StatementSet Bookmarks();
StatementSet Categories();
StatementSet Chapters();  // pages included
StatementSet Devices();
StatementSet DownloadJobs();
StatementSet Favorites();
StatementSet Follows();
StatementSet Mangas();
StatementSet PageFiles();
StatementSet PairingTokens();
StatementSet Progress();
StatementSet ReaderSettings();
StatementSet Sessions();
StatementSet Settings();
StatementSet Stats();
}  // namespace statements

}  // namespace korvel::repository
