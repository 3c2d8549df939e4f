#include "repository/favorite_repository.hpp"

#include "database/sqlite.hpp"

namespace korvel::repository {

Result<void> FavoriteRepository::Add(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "add favorite {}", mangaID);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run("INSERT INTO favorites (manga_id) VALUES (?) ON CONFLICT(manga_id) DO NOTHING", mangaID),
           "add favorite {}", mangaID);
  return {};
}

Result<void> FavoriteRepository::Remove(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "remove favorite {}", mangaID);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run("DELETE FROM favorites WHERE manga_id = ?", mangaID), "remove favorite {}", mangaID);
  return {};
}

Result<bool> FavoriteRepository::IsFavorite(const util::Context& ctx, int64_t mangaID) {
  TRY_WRAP(ctx.Err(), "check favorite {}", mangaID);
  auto conn = db_->Acquire();
  auto st = TRY_WRAP(conn.Prepare("SELECT 1 FROM favorites WHERE manga_id = ?"), "check favorite {}", mangaID);
  st.Bind(1, mangaID);
  return TRY_WRAP(st.Step(), "check favorite {}", mangaID);
}

Result<std::set<int64_t>> FavoriteRepository::All(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "list favorites");
  auto conn = db_->Acquire();
  auto st = TRY_WRAP(conn.Prepare("SELECT manga_id FROM favorites"), "list favorites");
  std::set<int64_t> out;
  while (TRY_WRAP(st.Step(), "list favorites")) out.insert(st.Int(0));
  return out;
}

}  // namespace korvel::repository
