/*
 * Keeps favourite marks as rows holding a series id, where the presence of the row is the mark.
 * Each method checks the context before it takes a connection, so a request that is already
 * cancelled does not touch the database. Changes use the connection from Acquire, lookups the one
 * from Read.
 */
#include "repository/favorite_repository.hpp"

#include "database/sqlite.hpp"
#include "repository/common.hpp"

namespace korvel::repository {

namespace {
// SQLite accepts this conflict target only while manga_id is a primary key or has a unique index.
constexpr const char* kAdd = "INSERT INTO favorites (manga_id) VALUES (?) ON CONFLICT(manga_id) DO NOTHING";
constexpr const char* kRemove = "DELETE FROM favorites WHERE manga_id = ?";
constexpr const char* kIsFavorite = "SELECT 1 FROM favorites WHERE manga_id = ?";
constexpr const char* kAll = "SELECT manga_id FROM favorites";
}  // namespace

Result<void> FavoriteRepository::Add(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "add favorite {}", mangaID);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kAdd, mangaID), "add favorite {}", mangaID);
  return {};
}

Result<void> FavoriteRepository::Remove(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "remove favorite {}", mangaID);
  auto conn = db_->Acquire();
  // Removing a series that is not marked deletes no row and still succeeds.
  TRY_WRAP(conn.Run(kRemove, mangaID), "remove favorite {}", mangaID);
  return {};
}

Result<bool> FavoriteRepository::IsFavorite(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "check favorite {}", mangaID);
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kIsFavorite), "check favorite {}", mangaID);
  st.Bind(1, mangaID);
  // Step tells whether a row was found, so the selected 1 is not read.
  return TRY_WRAP(st.Step(), "check favorite {}", mangaID);
}

Result<std::set<int64_t>> FavoriteRepository::All(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "list favorites");
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kAll), "list favorites");
  std::set<int64_t> out;
  while (TRY_WRAP(st.Step(), "list favorites")) out.insert(st.Int(0));
  return out;
}

StatementSet statements::Favorites() { return {"favorite", {kAdd, kRemove, kIsFavorite, kAll}}; }

}  // namespace korvel::repository
