#pragma once
// Rows for the reading, download and follow repository tests, written with
// plain SQL so these tests do not depend on the library repositories.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "database/sqlite.hpp"
#include "support/fresh_db.hpp"

namespace korvel::testing {

inline int64_t AddManga(database::Db& db, const std::string& title, const std::string& cover = "") {
  auto c = db.Acquire();
  auto r = c.Run("INSERT INTO mangas (slug, title, title_normalized, cover_path) VALUES (?, ?, ?, ?)", title, title,
                 title, cover);
  EXPECT_TRUE(r) << r.error().message;
  return c.LastInsertId();
}

inline int64_t AddChapter(database::Db& db, int64_t manga, const std::string& key, std::optional<double> number,
                          int pages = 0) {
  auto c = db.Acquire();
  auto r = c.Run(
      "INSERT INTO chapters (manga_id, chapter_key, chapter_number, directory_path, page_count) VALUES (?, ?, ?, ?, ?)",
      manga, key, number, "m/" + key, pages);
  EXPECT_TRUE(r) << r.error().message;
  return c.LastInsertId();
}

// Sets a column of every row matching `where` (for timestamps the tests control).
inline void SetColumn(database::Db& db, const std::string& table, const std::string& column, const std::string& value,
                      const std::string& where) {
  auto c = db.Acquire();
  auto r = c.Exec("UPDATE " + table + " SET " + column + " = '" + value + "' WHERE " + where);
  EXPECT_TRUE(r) << r.error().message;
}

}  // namespace korvel::testing
