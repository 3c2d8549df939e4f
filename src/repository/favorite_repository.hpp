#pragma once
// Favourite marks (table favorites).
#include <cstdint>
#include <memory>
#include <set>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

class FavoriteRepository {
 public:
  explicit FavoriteRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // Does nothing when the series already is a favourite.
  Result<void> Add(const util::Context& ctx, int64_t mangaID);
  Result<void> Remove(const util::Context& ctx, int64_t mangaID);
  Result<bool> IsFavorite(const util::Context& ctx, int64_t mangaID);
  // Ids of every favourite series, for lists that would otherwise ask per series.
  Result<std::set<int64_t>> All(const util::Context& ctx);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
