/*
 * Reads a device row by column position and prepares the repositories' statement texts, stopping
 * at the first that fails.
 */
#include "repository/common.hpp"

#include "database/sqlite.hpp"

namespace korvel::repository {

Device ReadDevice(const database::Stmt& st, int f) {
  // The offsets follow KORVEL_DEVICE_COLUMNS. With f = 2 the id comes from column 2 and revoked_at
  // from column 6, so a joined query can put its own columns first.
  return Device{st.Int(f + 0), st.Text(f + 1), st.Text(f + 2), st.Text(f + 3), st.Text(f + 4)};
}

std::vector<StatementSet> AllStatements() {
  using namespace statements;
  return {Bookmarks(), Categories(),    Chapters(), DownloadJobs(),   Devices(),  Favorites(), Follows(), Mangas(),
          PageFiles(), PairingTokens(), Progress(), ReaderSettings(), Sessions(), Settings(),  Stats()};
}

Result<void> PrepareStatements(database::Db& db, std::span<const StatementSet> sets) {
  auto c = db.Acquire();
  for (const auto& set : sets)
    for (std::string_view sql : set.statements)
      if (auto r = c.Prepare(sql); !r) return Wrap(r.error(), "prepare {} statement {:?}", set.repository, sql);
  return {};
}

Result<void> PrepareStatements(database::Db& db) {
  auto sets = AllStatements();
  return PrepareStatements(db, sets);
}

}  // namespace korvel::repository
