/*
 * Assembles the library list and the detail page of one series from several repositories. Reads
 * that the answer cannot do without (series, chapters, favourites, progress) end it with a Failure
 * naming the step, while those that only enrich it (categories, follows, sources, sort mode) fall
 * back to empty values. List feeds two kinds of rows, search results and plain library rows,
 * through one shared lambda, then sorts. Both answers share ProgressOf for the reading state and
 * the title index plus the label helpers for the source.
 */
#include "catalogue/series_catalogue.hpp"

#include <algorithm>
#include <set>

#include "repository/category_repository.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/favorite_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/progress_repository.hpp"
#include "repository/settings_repository.hpp"
#include "source/registry.hpp"
#include "storage/storage.hpp"
#include "textnorm/textnorm.hpp"
#include "util/order.hpp"

namespace korvel::catalogue {

namespace {

// A failed read that only enriches the answer counts as empty.
template <class T>
T orEmpty(Result<T>&& r) {
  return r ? std::move(*r) : T{};
}

tl::unexpected<Failure> failed(Step step, Error e) { return tl::make_unexpected(Failure{step, std::move(e)}); }

// Grouped: favourites, then series in progress, then the rest; inside each
// group by the stored mode, then by shown title (byte order), then by id.
// Positions are sorted, then each item moved once: an item is a dozen
// strings, too heavy to shuffle inside a sort.
void orderItems(std::vector<SeriesItem>& items, const std::string& mode,
                const std::map<int64_t, std::string>& lastRead) {
  enum class By { Title, Recent, Unread, LastRead };
  // An unknown mode sorts by title.
  const By by = mode == "recent" ? By::Recent : mode == "unread" ? By::Unread : mode == "last_read" ? By::LastRead : By::Title;
  // A favourite stays in group 0 even when completed. A completed series that is no favourite
  // falls into group 2, beside those never opened.
  auto group = [](const SeriesItem& m) {
    if (m.favorite) return 0;
    if (m.progress && !m.is_completed) return 1;
    return 2;
  };
  // Returns a view into lastRead, which must not change while the sort runs.
  auto at = [&](int64_t id) -> std::string_view {
    auto it = lastRead.find(id);
    return it == lastRead.end() ? std::string_view{} : std::string_view{it->second};
  };
  auto order = util::Positions(items.size());
  std::sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const SeriesItem& a = items[x];
    const SeriesItem& b = items[y];
    if (group(a) != group(b)) return group(a) < group(b);
    switch (by) {
      case By::Recent:
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        break;
      case By::Unread:
        if (a.unread_count != b.unread_count) return a.unread_count > b.unread_count;
        break;
      case By::LastRead:
        // Descending text order already puts the empty time (never read) last.
        if (at(a.id) != at(b.id)) return at(a.id) > at(b.id);
        break;
      case By::Title:
        break;
    }
    if (a.title != b.title) return a.title < b.title;
    // std::sort is not stable; the id settles equal titles, so the order is the same on each call.
    return a.id < b.id;
  });
  util::ApplyOrder(items, order);
}

SourceRef refOf(const repository::CompletedSourceRef& r) {
  return SourceRef{r.provider_id, r.remote_manga_id, r.source_name};
}

}  // namespace

// Maps a series title to the source it was downloaded from. The first reference for a key wins, so
// the order of refs matters. Each title is also entered under its sanitised form when that
// differs, because a series may be known by its folder name, where characters unfit for a file
// name have been replaced.
TitleSources IndexByTitle(const std::vector<repository::CompletedSourceRef>& refs) {
  TitleSources index;
  for (const auto& r : refs) {
    index.try_emplace(r.manga_title, r);
    const std::string folder = storage::SanitizeFilename(r.manga_title);
    if (folder != r.manga_title) index.try_emplace(folder, r);
  }
  return index;
}

namespace {

// The fields an item takes from its series row, whichever way it was read.
template <class Row>
SeriesItem itemOf(bool favorite, const Row& m) {
  SeriesItem it;
  it.id = m.ID;
  it.slug = m.Slug;
  it.title = m.Shown();
  it.author = m.Author;
  it.status = m.Status;
  it.favorite = favorite;
  it.updated_at = m.UpdatedAt;
  // folder_title stays empty unless a display title is set, so a reader can tell that the two
  // differ.
  if (!m.DisplayTitle.empty()) it.folder_title = m.Title;
  it.metadata_locked = m.MetadataLocked;
  return it;
}

std::string coverURL(int64_t id) { return "/api/v1/covers/" + std::to_string(id); }

}  // namespace

// Leaves progress, source, categories, unread count and archived state at their defaults; List and
// Detail fill them in from other reads.
SeriesItem ItemOf(bool favorite, const repository::Manga& m) {
  SeriesItem it = itemOf(favorite, m);
  if (!m.CoverPath.empty()) it.cover_url = coverURL(m.ID);
  return it;
}

SeriesItem ItemOf(bool favorite, const repository::ListedManga& m) {
  SeriesItem it = itemOf(favorite, m);
  if (m.HasCover) it.cover_url = coverURL(m.ID);
  return it;
}

// mangas, chapters and favorites are used without a check and must not be null. The other
// dependencies may be null, and what they would add is then left out.
SeriesCatalogue::SeriesCatalogue(
    std::shared_ptr<repository::MangaRepository> mangas, std::shared_ptr<repository::ChapterRepository> chapters,
    std::shared_ptr<repository::FavoriteRepository> favorites, std::shared_ptr<repository::ProgressRepository> progress,
    std::shared_ptr<repository::DownloadJobRepository> jobs, std::shared_ptr<repository::CategoryRepository> categories,
    std::shared_ptr<repository::SettingsRepository> settings, std::shared_ptr<repository::FollowRepository> follows,
    std::shared_ptr<source::Registry> registry)
    : mangas_(std::move(mangas)),
      chapters_(std::move(chapters)),
      favorites_(std::move(favorites)),
      progress_(std::move(progress)),
      jobs_(std::move(jobs)),
      categories_(std::move(categories)),
      settings_(std::move(settings)),
      follows_(std::move(follows)),
      registry_(std::move(registry)) {}

Outcome<Library> SeriesCatalogue::List(const util::Context& ctx, const ListQuery& q) const {
  // Text that normalises to nothing takes the plain library path, not the search path.
  const std::string query = textnorm::Normalize(q.text);
  // A search needs whole records (scores) and reads the series' side tables
  // whole; the library itself comes from one statement whose rows carry
  // them, with no record kept: it is the answer every start of the app waits on.
  std::optional<std::vector<repository::Manga>> found;
  std::map<int64_t, repository::MangaSourceInfo> stored;
  std::map<int64_t, int64_t> unread;
  std::set<int64_t> archived;
  if (!query.empty()) {
    auto mangas = mangas_->ListWithChapters(ctx, query);
    if (!mangas) return failed(Step::Series, std::move(mangas.error()));
    found = std::move(*mangas);
    stored = orEmpty(mangas_->MangaSources(ctx));
    unread = orEmpty(mangas_->UnreadCounts(ctx));
    archived = orEmpty(mangas_->ArchivedIDs(ctx));
  }

  // Loaded once for the whole list, as are the categories, follows and favourites below, so that
  // add needs only map lookups for them.
  const auto titles = titleSources(ctx);
  const auto categories =
      categories_ ? orEmpty(categories_->ByManga(ctx)) : std::map<int64_t, std::vector<std::string>>{};
  std::map<int64_t, int64_t> pending;
  if (follows_)
    for (const auto& f : orEmpty(follows_->List(ctx))) pending[f.manga_id] = f.pending_count;
  // One read for all favourites; progress only for series that were ever read.
  std::map<int64_t, std::string> lastRead;
  // The map serves twice: as the key of the last_read order, and to spare a progress query for
  // series without an entry. A failure here is fatal, since an empty map would show everything as
  // unread.
  if (progress_) {
    auto read = progress_->LastReadByManga(ctx);
    if (!read) return failed(Step::Progress, std::move(read.error()));
    lastRead = std::move(*read);
  }
  const auto favorites = favorites_->All(ctx);
  if (!favorites) return failed(Step::Favorites, favorites.error());

  // What an item takes from outside its series' own fields.
  struct Facts {
    int64_t id;
    // Borrowed from the row being added, like stored below, so a Facts must not outlive the call
    // to add it was made for.
    std::string_view folderTitle;
    bool archived;
    int64_t unread;
    const repository::MangaSourceInfo* stored;  // null: none
  };
  Library out;
  std::optional<Failure> failure;
  // The item of one series, unless the filters leave it out; false once a read failed.
  auto add = [&](const Facts& f, auto&& base) {
    // An exact match: without archived_only the archived series are hidden, with it only they are
    // shown.
    if (f.archived != q.archived_only) return true;
    const auto cats = categories.find(f.id);
    // An empty category means no filter. With one set, a series that has no category at all is
    // left out.
    if (!q.category.empty()) {
      if (cats == categories.end() ||
          std::find(cats->second.begin(), cats->second.end(), q.category) == cats->second.end())
        return true;
    }
    // Built only after the filters have passed, so a series left out costs no string copies and no
    // progress query.
    SeriesItem item = base(favorites->count(f.id) > 0);
    if (lastRead.count(f.id)) {
      auto pc = ProgressOf(ctx, f.id);
      if (!pc) {
        // The bool returned only says to stop; the reason is kept outside the lambda and picked up
        // after the loop.
        failure = Failure{Step::Progress, std::move(pc.error())};
        return false;
      }
      item.progress = pc->progress;
      item.is_completed = pc->completed;
    }
    // The source recorded on the series goes first, and the download history is asked only when
    // there is none. The lookup uses the stored title, not the shown one.
    if (f.stored) {
      item.source = labelStored(*f.stored);
    } else if (auto t = titles.find(f.folderTitle); t != titles.end()) {
      item.source = labelRef(refOf(t->second));
    }
    item.unread_count = f.unread;
    if (auto p = pending.find(f.id); p != pending.end()) item.pending_chapters = p->second;
    item.archived = f.archived;
    if (cats != categories.end()) item.categories = cats->second;
    out.items.push_back(std::move(item));
    return true;
  };

  if (found) {
    out.items.reserve(found->size());
    for (const auto& m : *found) {
      const auto s = stored.find(m.ID);
      const auto u = unread.find(m.ID);
      // A series missing from a side table counts as not archived, with nothing unread and no
      // stored source.
      const Facts f{m.ID, m.Title, archived.count(m.ID) > 0, u == unread.end() ? 0 : u->second,
                    s == stored.end() ? nullptr : &s->second};
      if (!add(f, [&](bool fav) { return ItemOf(fav, m); })) break;
    }
  } else {
    // Sized once: each item is half a kilobyte, and growing by doubling
    // would move them all several times.
    out.items.reserve(static_cast<size_t>(orEmpty(mangas_->Count(ctx))));
    auto listed = mangas_->EachWithChapters(ctx, [&](const repository::ListedManga& m) {
      // An empty provider id means no source is recorded; the null pointer sends add to the
      // download history.
      const Facts f{m.ID, m.Title, m.Archived, m.UnreadCount, m.Source.ProviderID.empty() ? nullptr : &m.Source};
      return add(f, [&](bool fav) { return ItemOf(fav, m); });
    });
    if (!listed) return failed(Step::Series, std::move(listed.error()));
  }
  // Checked before anything is returned, or a list cut short by a failed progress read would pass
  // for a complete one.
  if (failure) return tl::make_unexpected(std::move(*failure));

  out.sort = "title";
  if (settings_) {
    // A failed read or an empty setting keeps "title". The stored text is reported as it is, even
    // when orderItems does not know it.
    auto s = settings_->GetString(ctx, repository::settings::kLibrarySort, "");
    if (s && !s->empty()) out.sort = *s;
  }
  // Search results keep the order in which the repository returned them, although out.sort is
  // still filled in.
  if (query.empty()) {
    orderItems(out.items, out.sort, lastRead);
  }
  return out;
}

// Pairs the generation of the stored data with that of the registry, since labels take names and
// languages from the registry too. Without a registry the second part stays 0.
SeriesCatalogue::Version SeriesCatalogue::ListVersion() const {
  return Version{mangas_->DataGeneration(), registry_ ? registry_->Generation() : 0};
}

// Reads the series first, so an unknown id fails before any other query. The source reference is
// settled before the item is labelled with it, and the record itself is moved out last.
Outcome<SeriesDetail> SeriesCatalogue::Detail(const util::Context& ctx, int64_t id) const {
  auto m = mangas_->GetByID(ctx, id);
  if (!m) return failed(Step::Series, std::move(m.error()));
  auto chapters = chapters_->ListByManga(ctx, id);
  if (!chapters) return failed(Step::Chapters, std::move(chapters.error()));
  // Keyed by chapter id. If this read fails, the chapters simply show no progress.
  std::map<int64_t, repository::ReadingProgress> rows;
  if (progress_)
    for (auto& p : orEmpty(progress_->ListForManga(ctx, id))) rows.emplace(p.chapter_id, std::move(p));

  SeriesDetail d;
  d.chapters.reserve(chapters->size());
  std::set<std::string> volumes;
  for (const auto& c : *chapters) {
    ChapterLine line;
    line.id = c.ID;
    line.chapter_key = c.ChapterKey;
    // A number of 0 is treated like a missing one.
    if (c.ChapterNumber && *c.ChapterNumber != 0) line.chapter_number = *c.ChapterNumber;
    line.title = c.Title;
    line.page_count = c.PageCount;
    if (auto p = rows.find(c.ID); p != rows.end()) {
      line.read = p->second.completed;
      line.page_index = p->second.page_index;
      // A chapter with a progress row is either read or started; one without a row is neither.
      line.started = !p->second.completed;
    }
    d.chapters.push_back(std::move(line));
    // Counts distinct names: volumes "1", "1", "2" and an empty one make 2.
    if (!c.Volume.empty()) volumes.insert(c.Volume);
    if (c.PublishedAt > d.latest_chapter_at) d.latest_chapter_at = c.PublishedAt;
  }
  d.volume_count = volumes.size();

  auto fav = favorites_->IsFavorite(ctx, id);
  if (!fav) return failed(Step::Favorites, std::move(fav.error()));

  if (follows_) {
    // A failed read and a series not followed look the same here: followed keeps its default.
    if (auto f = follows_->Get(ctx, id); f && f->found) {
      d.followed = true;
      d.pending_chapters = f->follow.pending_count;
    }
  }

  // A source recorded on the series wins over the download history.
  const auto titles = titleSources(ctx);
  if (auto t = titles.find(m->Title); t != titles.end()) d.source_ref = refOf(t->second);
  if (auto stored = mangas_->MangaSources(ctx)) {
    // Runs after the history lookup so that it can overwrite it. A recorded source without a
    // remote id is passed over, and the reference from the history, if there is one, stays.
    if (auto s = stored->find(id); s != stored->end() && !s->second.RemoteID.empty())
      d.source_ref = SourceRef{s->second.ProviderID, s->second.RemoteID, s->second.Name};
  }

  // Must come before the assignments to d.item below, which it would otherwise wipe out.
  d.item = ItemOf(*fav, *m);
  if (auto archived = mangas_->ArchivedIDs(ctx)) d.item.archived = archived->count(id) > 0;
  if (categories_) d.item.categories = orEmpty(categories_->ForManga(ctx, id));

  auto pc = ProgressOf(ctx, id);
  if (!pc) return failed(Step::Progress, std::move(pc.error()));
  d.item.progress = pc->progress;
  d.item.is_completed = pc->completed;
  d.item.source = labelRef(d.source_ref);
  // Last, because the title lookup and ItemOf above still read from m.
  d.series = std::move(*m);
  return d;
}

// Takes the latest progress row of the series and derives completion from it. Without a progress
// repository, or for a series never read, the result is empty and not an error.
Result<SeriesCatalogue::ProgressAndCompletion> SeriesCatalogue::ProgressOf(const util::Context& ctx,
                                                                           int64_t mangaID) const {
  ProgressAndCompletion out;
  if (!progress_) return out;
  auto row = progress_->LatestForManga(ctx, mangaID);
  if (!row) {
    if (row.error().Is(ErrorKind::NotFound)) return out;
    return Wrap(row.error(), "latest progress of manga {}", mangaID);
  }
  out.progress = ProgressSummary{row->chapter_id, row->page_index,  row->scroll_ratio,
                                 row->completed,  row->chapter_key, row->device_name};
  if (row->completed) {
    // The chapter list is loaded only when the latest row is completed. The series counts as
    // completed if that row belongs to the last chapter listed: with ten chapters, finishing the
    // tenth gives true, but finishing the third again afterwards makes the third the latest row
    // and gives false. This relies on ListByManga returning chapters in reading order.
    auto chapters = chapters_->ListByManga(ctx, mangaID);
    if (!chapters) return Wrap(chapters.error(), "list chapters of manga {}", mangaID);
    out.completed = !chapters->empty() && chapters->back().ID == row->chapter_id;
  }
  return out;
}

// An index that cannot be loaded comes back empty, so the series lose their fallback source but
// the answer still goes out.
TitleSources SeriesCatalogue::titleSources(const util::Context& ctx) const {
  if (!jobs_) return {};
  auto refs = jobs_->ListCompletedSourceRefs(ctx);
  if (!refs) return {};
  return IndexByTitle(*refs);
}

// What is stored with the series wins, and the registry fills only an empty name or language. A
// provider no longer registered still gets a label, its id standing in for a missing name.
SourceLabel SeriesCatalogue::labelStored(const repository::MangaSourceInfo& s) const {
  if (s.ProviderID == "local") return {"local", "Dossier local", ""};
  SourceLabel d{s.ProviderID, s.Name, s.Language};
  if (registry_) {
    if (auto p = registry_->Get(s.ProviderID)) {
      if (d.name.empty()) d.name = p->Name();
      if (d.language.empty()) d.language = p->Language();
    }
  }
  if (d.name.empty()) d.name = d.provider_id;
  return d;
}

// No reference gives no label. Unlike a stored source, a reference carries no language, so that
// comes from the registry or stays empty.
std::optional<SourceLabel> SeriesCatalogue::labelRef(const std::optional<SourceRef>& ref) const {
  if (!ref) return std::nullopt;
  SourceLabel d{ref->provider_id, ref->source_name, ""};
  if (registry_) {
    if (auto p = registry_->Get(ref->provider_id)) {
      if (d.name.empty()) d.name = p->Name();
      d.language = p->Language();
    }
  }
  if (d.name.empty()) d.name = "Source inconnue";
  return d;
}

}  // namespace korvel::catalogue
