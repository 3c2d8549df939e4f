/*
 * Reads and replaces the category names attached to series. The three readers each run one ordered
 * query on a read connection and rely on SQL for the order. SetForManga is the only writer: it
 * cleans the list it is given, then swaps the old rows for the new ones in one transaction.
 */
#include "repository/category_repository.hpp"

#include <set>

#include "database/sqlite.hpp"
#include "repository/common.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::repository {

namespace {
// NOCASE treats ASCII letters alike whatever their case; the second sort key is there to settle
// the order of names that differ in nothing else.
constexpr const char* kListAll =
    "SELECT name, COUNT(*) FROM manga_categories GROUP BY name ORDER BY name COLLATE NOCASE, name";
constexpr const char* kForManga =
    "SELECT name FROM manga_categories WHERE manga_id = ? ORDER BY name COLLATE NOCASE, name";
constexpr const char* kByManga =
    "SELECT manga_id, name FROM manga_categories ORDER BY manga_id, name COLLATE NOCASE, name";
constexpr const char* kClear = "DELETE FROM manga_categories WHERE manga_id = ?";
constexpr const char* kInsert = "INSERT INTO manga_categories (manga_id, name) VALUES (?, ?)";
}  // namespace

Result<std::vector<CategoryCount>> CategoryRepository::ListAll(const util::Context& ctx) {
  // A context that has already ended returns before a connection is taken.
  TRY_WRAP(ctx.Err(), "list categories");
  std::vector<CategoryCount> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kListAll), "list categories");
  while (TRY_WRAP(st.Step(), "list categories")) out.push_back(CategoryCount{st.Text(0), st.Int(1)});
  return out;
}

Result<std::vector<std::string>> CategoryRepository::ForManga(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "list categories of manga {}", mangaID);
  std::vector<std::string> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kForManga), "list categories of manga {}", mangaID);
  st.Bind(1, mangaID);
  while (TRY_WRAP(st.Step(), "list categories of manga {}", mangaID)) out.push_back(st.Text(0));
  return out;
}

// Rows arrive sorted within each series, so appending keeps the order. A series without categories
// has no entry in the map at all, not an empty list.
Result<std::map<int64_t, std::vector<std::string>>> CategoryRepository::ByManga(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "list categories by manga");
  std::map<int64_t, std::vector<std::string>> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kByManga), "list categories by manga");
  while (TRY_WRAP(st.Step(), "list categories by manga")) out[st.Int(0)].push_back(st.Text(1));
  return out;
}

Result<void> CategoryRepository::SetForManga(const util::Context& ctx, int64_t mangaID,
                                             const std::vector<std::string>& names) {
  TRY_WRAP(ctx.Err(), "set categories for manga {}", mangaID);
  auto conn = db_->Acquire();
  // Clearing and inserting share this transaction: a failed insert returns before Commit, so a
  // half-written list is not committed.
  auto tx = TRY_WRAP(conn.Begin(), "set categories for manga {}", mangaID);
  // With no usable names nothing follows the clearing, which is how a series loses all its
  // categories.
  TRY_WRAP(conn.Run(kClear, mangaID), "clear categories for manga {}", mangaID);
  std::set<std::string> seen;
  for (const auto& raw : names) {
    std::string name = textnorm::TrimSpace(raw);
    if (name.empty()) continue;
    // The lower-case form serves the comparison only; the trimmed spelling is what gets stored. {"
    // Drama", "drama", "", "Action"} stores "Drama" and "Action".
    if (!seen.insert(textnorm::Lower(name)).second) continue;
    TRY_WRAP(conn.Run(kInsert, mangaID, name), "insert category {:?} for manga {}", name, mangaID);
  }
  TRY_WRAP(tx.Commit(), "set categories for manga {}", mangaID);
  return {};
}

StatementSet statements::Categories() { return {"category", {kListAll, kForManga, kByManga, kClear, kInsert}}; }

}  // namespace korvel::repository
