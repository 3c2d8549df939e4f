#include "support/fresh_db.hpp"

#include <stdexcept>

#include "database/database.hpp"

namespace korvel::testing {

FreshDb::FreshDb() : path((dir.Path() / "korvel.db").string()) {
  auto opened = database::Open(path);
  if (!opened) throw std::runtime_error("fresh db: " + opened.error().message);
  db = *opened;
  if (auto r = database::Migrate(db); !r) throw std::runtime_error("fresh db: " + r.error().message);
}

FreshDb::~FreshDb() {
  if (db) db->Close();
}

}  // namespace korvel::testing
