#include "api/handlers/manga_handler.hpp"

#include <algorithm>
#include <set>

#include <boost/json/array.hpp>

#include "api/handlers/common.hpp"
#include "httpx/json.hpp"
#include "repository/category_repository.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/favorite_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/progress_repository.hpp"
#include "repository/settings_repository.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::handlers {

namespace json = boost::json;
using http::Request;
using http::Response;

namespace {

Response internalError(std::string_view message) { return httpx::WriteError(500, "internal_error", message); }

// A failed read that only enriches the answer counts as empty.
template <class T>
T orEmpty(Result<T>&& r) {
  return r ? std::move(*r) : T{};
}

void sortItems(std::vector<mangaListItem>& items, const std::string& mode,
               const std::map<int64_t, std::string>& lastRead) {
  if (mode == "recent") {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.updated_at > b.updated_at; });
  } else if (mode == "unread") {
    std::stable_sort(items.begin(), items.end(),
                     [](const auto& a, const auto& b) { return a.unread_count > b.unread_count; });
  } else if (mode == "last_read") {
    auto at = [&](int64_t id) -> std::string_view {
      auto it = lastRead.find(id);
      return it == lastRead.end() ? std::string_view{} : std::string_view{it->second};
    };
    // Descending text order already puts the empty time (never read) last.
    std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return at(a.id) > at(b.id); });
  }
}

// Favourites, then series in progress, then the rest; the sorted order is
// kept inside each group.
void groupItems(std::vector<mangaListItem>& items) {
  auto group = [](const mangaListItem& m) {
    if (m.favorite) return 0;
    if (m.progress && !m.is_completed) return 1;
    return 2;
  };
  std::stable_sort(items.begin(), items.end(), [&](const auto& a, const auto& b) { return group(a) < group(b); });
}

}  // namespace

Response MangaHandler::List(Request& r) {
  const auto& ctx = r.ctx;
  const std::string query = textnorm::Normalize(r.Query("q").value_or(""));
  const bool archivedOnly = r.Query("filter").value_or("") == "archived";
  const std::string category = r.Query("category").value_or("");

  auto mangas = Mangas->ListWithChapters(ctx, query);
  if (!mangas) {
    if (Logger) Logger->Error("manga_list_failed", {{"error", mangas.error().message}});
    return internalError("Impossible de charger la bibliothèque");
  }

  const auto titleIndex = sourceRefIndex(ctx);
  const auto stored = orEmpty(Mangas->MangaSources(ctx));
  const auto unread = orEmpty(Mangas->UnreadCounts(ctx));
  const auto archived = orEmpty(Mangas->ArchivedIDs(ctx));
  const auto categories =
      Categories ? orEmpty(Categories->ByManga(ctx)) : std::map<int64_t, std::vector<std::string>>{};
  std::map<int64_t, int64_t> pending;
  if (Follows)
    for (const auto& f : orEmpty(Follows->List(ctx))) pending[f.manga_id] = f.pending_count;
  // One read for all favourites; progress only for series that were ever read.
  std::map<int64_t, std::string> lastRead;
  if (Progress) {
    auto read = Progress->LastReadByManga(ctx);
    if (!read) return internalError("Impossible de lire la progression");
    lastRead = std::move(*read);
  }
  const auto favorites = Favorites->All(ctx);
  if (!favorites) return internalError("Impossible de charger les favoris");

  std::vector<mangaListItem> items;
  items.reserve(mangas->size());
  for (const auto& m : *mangas) {
    const bool isArchived = archived.count(m.ID) > 0;
    if (isArchived != archivedOnly) continue;
    const auto cats = categories.find(m.ID);
    if (!category.empty()) {
      if (cats == categories.end() ||
          std::find(cats->second.begin(), cats->second.end(), category) == cats->second.end())
        continue;
    }
    mangaListItem item = toListItem(favorites->count(m.ID) > 0, m);
    if (lastRead.count(m.ID)) {
      auto pc = loadProgressAndCompletion(ctx, m.ID);
      if (!pc) return internalError("Impossible de lire la progression");
      item.progress = pc->progress;
      item.is_completed = pc->completed;
    }
    if (auto s = stored.find(m.ID); s != stored.end()) {
      item.source = describeStoredSource(s->second);
    } else {
      auto ref = titleIndex.find(m.Title);
      item.source = describeSource(ref == titleIndex.end() ? std::nullopt : std::optional(ref->second));
    }
    if (auto u = unread.find(m.ID); u != unread.end()) item.unread_count = u->second;
    if (auto p = pending.find(m.ID); p != pending.end()) item.pending_chapters = p->second;
    item.archived = isArchived;
    if (cats != categories.end()) item.categories = cats->second;
    items.push_back(std::move(item));
  }

  std::string sort = "title";
  if (Settings) {
    auto s = Settings->GetString(ctx, repository::settings::kLibrarySort, "");
    if (s && !s->empty()) sort = *s;
  }
  if (query.empty()) {
    sortItems(items, sort, lastRead);
    groupItems(items);
  }

  json::array list;
  list.reserve(items.size());
  for (const auto& it : items) list.emplace_back(toJSON(it));
  json::object body;
  body["mangas"] = std::move(list);
  body["sort"] = sort;
  return httpx::WriteJSON(200, body);
}

Response MangaHandler::Get(Request& r) {
  const auto& ctx = r.ctx;
  auto id = parseID(r);
  if (!id) return id.error();
  auto m = Mangas->GetByID(ctx, *id);
  if (!m) {
    if (m.error().Is(ErrorKind::NotFound)) return httpx::WriteError(404, "manga_not_found", "Manga introuvable");
    return internalError("Impossible de charger ce manga");
  }
  auto chapters = Chapters->ListByManga(ctx, *id);
  if (!chapters) return internalError("Impossible de charger les chapitres");
  std::map<int64_t, repository::ReadingProgress> rows;
  if (Progress)
    for (auto& p : orEmpty(Progress->ListForManga(ctx, *id))) rows.emplace(p.chapter_id, std::move(p));

  json::array chapterItems;
  chapterItems.reserve(chapters->size());
  std::set<std::string> volumes;
  std::string latest;
  for (const auto& c : *chapters) {
    json::object o;
    o["id"] = c.ID;
    o["chapter_key"] = c.ChapterKey;
    if (c.ChapterNumber && *c.ChapterNumber != 0) o["chapter_number"] = *c.ChapterNumber;
    if (!c.Title.empty()) o["title"] = c.Title;
    o["page_count"] = c.PageCount;
    auto p = rows.find(c.ID);
    const bool has = p != rows.end();
    o["read"] = has && p->second.completed;
    if (has && p->second.page_index != 0) o["page_index"] = p->second.page_index;
    if (has && !p->second.completed) o["started"] = true;
    chapterItems.emplace_back(std::move(o));
    if (!c.Volume.empty()) volumes.insert(c.Volume);
    if (c.PublishedAt > latest) latest = c.PublishedAt;
  }

  auto fav = Favorites->IsFavorite(ctx, *id);
  if (!fav) return internalError("Impossible de lire l'état du favori");

  bool followed = false;
  int64_t pending = 0;
  if (Follows) {
    if (auto f = Follows->Get(ctx, *id); f && f->found) {
      followed = true;
      pending = f->follow.pending_count;
    }
  }

  std::optional<sourceRefDTO> ref = sourceRefForTitle(ctx, m->Title);
  if (auto stored = Mangas->MangaSources(ctx)) {
    if (auto s = stored->find(*id); s != stored->end() && !s->second.RemoteID.empty())
      ref = sourceRefDTO{s->second.ProviderID, s->second.RemoteID, s->second.Name};
  }

  mangaListItem item = toListItem(*fav, *m);
  if (auto archived = Mangas->ArchivedIDs(ctx)) item.archived = archived->count(*id) > 0;
  if (Categories) item.categories = orEmpty(Categories->ForManga(ctx, *id));

  auto pc = loadProgressAndCompletion(ctx, *id);
  if (!pc) return internalError("Impossible de lire la progression");
  item.progress = pc->progress;
  item.is_completed = pc->completed;
  item.source = describeSource(ref);

  // The list item's keys first (without unread_count and pending_chapters,
  // left at zero), then the detail's own.
  json::object o = toJSON(item);
  if (!m->Description.empty()) o["description"] = m->Description;
  if (!m->Artist.empty()) o["artist"] = m->Artist;
  if (!m->Genres.empty()) {
    json::array g;
    for (const auto& s : m->Genres) g.emplace_back(s);
    o["genres"] = std::move(g);
  }
  o["chapter_count"] = chapters->size();
  if (!volumes.empty()) o["volume_count"] = volumes.size();
  if (!latest.empty()) o["latest_chapter_at"] = latest;
  if (!m->CreatedAt.empty()) o["added_at"] = m->CreatedAt;
  o["chapters"] = std::move(chapterItems);
  if (ref) o["source_ref"] = toJSON(*ref);
  o["followed"] = followed;
  if (pending != 0) o["pending_chapters"] = pending;
  return httpx::WriteJSON(200, o);
}

}  // namespace korvel::handlers
