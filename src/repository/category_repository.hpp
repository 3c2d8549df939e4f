#pragma once
// Free-form categories of series (table manga_categories).
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::database {
class Db;
}

namespace korvel::repository {

struct CategoryCount {
  std::string Name;
  int64_t Count = 0;
};

class CategoryRepository {
 public:
  explicit CategoryRepository(std::shared_ptr<database::Db> db) : db_(std::move(db)) {}

  // One entry per distinct stored name with its number of series, by name
  // case-insensitively.
  Result<std::vector<CategoryCount>> ListAll(const util::Context& ctx);
  // Names of one series, case-insensitively ordered.
  Result<std::vector<std::string>> ForManga(const util::Context& ctx, int64_t mangaID);
  // Series id → its names, case-insensitively ordered.
  Result<std::map<int64_t, std::vector<std::string>>> ByManga(const util::Context& ctx);
  // Replaces the series' categories atomically: names trimmed, empty ones and
  // case-insensitive repeats skipped, first spelling kept.
  Result<void> SetForManga(const util::Context& ctx, int64_t mangaID, const std::vector<std::string>& names);

 private:
  std::shared_ptr<database::Db> db_;
};

}  // namespace korvel::repository
