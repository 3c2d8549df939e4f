// The library list is written as it goes, without a JSON tree; its bytes must
// stay those of the tree it replaced: EncodeJSON of
// {"mangas":[toJSON(item)...],"sort":sort}, the writer the series detail and
// the editing endpoints still use.
#include <gtest/gtest.h>

#include <boost/json.hpp>

#include "api/handlers/manga_handler.hpp"
#include "httpx/json.hpp"

using namespace korvel;

namespace {

std::string treeJSON(const catalogue::Library& lib) {
  boost::json::array list;
  for (const auto& it : lib.items) list.emplace_back(handlers::toJSON(it));
  boost::json::object body;
  body["mangas"] = std::move(list);
  body["sort"] = lib.sort;
  return httpx::EncodeJSON(body);
}

catalogue::SeriesItem plain(int64_t id, std::string title) {
  catalogue::SeriesItem m;
  m.id = id;
  m.slug = "serie-" + std::to_string(id);
  m.title = std::move(title);
  m.updated_at = "2026-01-02T03:04:05Z";
  return m;
}

}  // namespace

TEST(LibraryJSON, SameBytesAsTheTreeWriter) {
  // Every optional member present, then absent, then odd texts.
  catalogue::SeriesItem full = plain(42, "Série <complète> & \"citée\"");
  full.author = "Auteur\tTab";
  full.status = "ongoing";
  full.cover_url = "/api/v1/covers/42?v=3";
  full.favorite = true;
  full.progress = catalogue::ProgressSummary{9, 12, 0.25, true, "12.5", "Téléphone"};
  full.is_completed = true;
  full.source = catalogue::SourceLabel{"mangadex", "MangaDex", "fr"};
  full.unread_count = 3;
  full.pending_chapters = 2;
  full.archived = true;
  full.categories = {"À lire", "x<y"};
  full.folder_title = "Dossier\x01";
  full.metadata_locked = {"title", "author"};

  catalogue::SeriesItem sparse = plain(7, "");
  sparse.progress = catalogue::ProgressSummary{1, 0, 0, false, "", ""};
  sparse.source = catalogue::SourceLabel{"p", "n", ""};
  sparse.unread_count = -1;

  catalogue::SeriesItem odd = plain(-1, "Bad\xFFName \xE6\xBC");
  odd.author = std::string("nul\0byte", 8);
  odd.progress = catalogue::ProgressSummary{2, 3, 1e-7, false, "\xC0\xAF", "\\"};

  struct Case {
    const char* name;
    catalogue::Library lib;
  };
  const Case cases[] = {
      {"empty library", {{}, "title"}},
      {"one bare series", {{plain(1, "Un")}, "recent"}},
      {"every member", {{full}, "title"}},
      {"mixed, odd texts", {{full, sparse, odd, plain(3, "漫画")}, "sort<&>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(handlers::LibraryJSON(c.lib), treeJSON(c.lib));
  }
}
