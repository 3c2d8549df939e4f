#include "repository/manga_repository.hpp"

#include <algorithm>
#include <unordered_set>

#include "database/sqlite.hpp"
#include "repository/common.hpp"
#include "repository/string_list.hpp"
#include "textnorm/textnorm.hpp"
#include "util/order.hpp"

namespace korvel::repository {
namespace {

#define KR_NOW KORVEL_SQL_NOW

const std::string kSelectByID = fmt::format("SELECT {} FROM mangas WHERE id = ?", kMangaColumns);
const std::string kSelectBySlug = fmt::format("SELECT {} FROM mangas WHERE slug = ?", kMangaColumns);
const std::string kSelectAll = fmt::format("SELECT {} FROM mangas", kMangaColumns);

// The stored row comes back from the write itself, not from a second query.
const std::string kUpsert = fmt::format(
    "INSERT INTO mangas (slug, title, title_normalized, original_title, description, author, artist, status, "
    "cover_path) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?) "
    "ON CONFLICT(slug) DO UPDATE SET title = excluded.title, title_normalized = excluded.title_normalized, "
    "cover_path = CASE WHEN mangas.cover_locked = 1 THEN mangas.cover_path ELSE excluded.cover_path END, "
    "updated_at = " KR_NOW " RETURNING {}",
    kMangaColumns);

constexpr const char* kWithChapters = "SELECT DISTINCT manga_id FROM chapters";
// Chapter counts come from the chapter index alone; the completed ones are
// looked up per series, which only costs where something was read.
constexpr const char* kListedWithChapters =
    "SELECT m.id, m.slug, m.title, m.display_title, m.author, m.status, m.cover_path <> '', m.updated_at, "
    "m.metadata_locked, m.archived, k.n - (SELECT COUNT(*) FROM reading_progress rp JOIN chapters c "
    "ON c.id = rp.chapter_id AND c.manga_id = rp.manga_id WHERE rp.manga_id = m.id AND rp.completed = 1), "
    "m.source_provider_id, m.source_remote_id, m.source_name, m.source_language "
    "FROM (SELECT manga_id, COUNT(*) AS n FROM chapters GROUP BY manga_id) k JOIN mangas m ON m.id = k.manga_id";
constexpr const char* kDelete = "DELETE FROM mangas WHERE id = ?";
constexpr const char* kUpdateMetadata =
    "UPDATE mangas SET "
    "description = CASE WHEN ?1 <> '' THEN ?1 ELSE description END, "
    "author = CASE WHEN ?2 <> '' THEN ?2 ELSE author END, "
    "artist = CASE WHEN ?3 <> '' THEN ?3 ELSE artist END, "
    "status = CASE WHEN ?4 NOT IN ('', 'unknown') THEN ?4 ELSE status END, "
    "genres = CASE WHEN ?5 <> '' THEN ?5 ELSE genres END, "
    "updated_at = " KR_NOW " WHERE id = ?6";
constexpr const char* kSetGenres = "UPDATE mangas SET genres = ? WHERE id = ?";
constexpr const char* kSetLocks = "UPDATE mangas SET metadata_locked = ?, updated_at = " KR_NOW " WHERE id = ?";
constexpr const char* kClearTitleLock = "UPDATE mangas SET metadata_locked = ?, display_title = '' WHERE id = ?";
constexpr const char* kClearLock = "UPDATE mangas SET metadata_locked = ? WHERE id = ?";
constexpr const char* kSetCover = "UPDATE mangas SET cover_path = ?, cover_locked = 1 WHERE id = ?";
constexpr const char* kSetArchived = "UPDATE mangas SET archived = ? WHERE id = ?";
constexpr const char* kArchivedIDs = "SELECT id FROM mangas WHERE archived = 1";
constexpr const char* kSetSource =
    "UPDATE mangas SET source_provider_id = ?, source_remote_id = ?, source_name = ?, source_language = ? "
    "WHERE id = ?";
constexpr const char* kSources =
    "SELECT id, source_provider_id, source_remote_id, source_name, source_language FROM mangas "
    "WHERE source_provider_id <> ''";
constexpr const char* kDueForPageAspect =
    "SELECT id, title, slug FROM mangas WHERE page_aspect = 0 AND EXISTS "
    "(SELECT 1 FROM chapters c WHERE c.manga_id = mangas.id) ORDER BY id LIMIT ?";
constexpr const char* kSetPageAspect = "UPDATE mangas SET page_aspect = ? WHERE id = ?";
constexpr const char* kPageAspect = "SELECT page_aspect FROM mangas WHERE id = ?";
constexpr const char* kUnreadCounts =
    "SELECT c.manga_id, COUNT(*) - COALESCE(SUM(EXISTS (SELECT 1 FROM "
    "reading_progress rp WHERE rp.chapter_id = c.id AND rp.manga_id = c.manga_id "
    "AND rp.completed = 1)), 0) FROM chapters c GROUP BY c.manga_id";

// A hand-entered field, the column it is stored in and its statement.
struct ManualField {
  std::string_view field;
  const char* sql;
};
constexpr ManualField kManualFields[] = {
    {"title", "UPDATE mangas SET display_title = ? WHERE id = ?"},
    {"author", "UPDATE mangas SET author = ? WHERE id = ?"},
    {"artist", "UPDATE mangas SET artist = ? WHERE id = ?"},
    {"status", "UPDATE mangas SET status = ? WHERE id = ?"},
    {"description", "UPDATE mangas SET description = ? WHERE id = ?"},
    {"genres", "UPDATE mangas SET genres = ? WHERE id = ?"},
};

std::vector<std::string> decodeLenient(std::string_view text) {
  if (text.empty()) return {};
  auto r = DecodeStringList(text);
  return r ? std::move(*r) : std::vector<std::string>{};
}

Result<Manga> getOne(database::Db& db, const std::string& sql, auto key) {
  auto conn = db.Read();
  auto st = TRY(conn.Prepare(sql));
  st.Bind(1, key);
  if (!TRY(st.Step())) return NoRows();
  return scanManga(st);
}

// Statement writing a hand-entered field; nullptr for an unknown field.
const char* manualFieldSQL(std::string_view field) {
  for (const auto& f : kManualFields)
    if (f.field == field) return f.sql;
  return nullptr;
}

bool isKnownStatus(std::string_view s) {
  return s == "unknown" || s == "ongoing" || s == "completed" || s == "hiatus" || s == "cancelled";
}

std::vector<std::string> lockList(const std::unordered_set<std::string>& locked) {
  std::vector<std::string> out;
  for (auto f : MetadataFields)
    if (locked.count(std::string(f))) out.emplace_back(f);
  return out;
}

}  // namespace

Manga scanManga(const database::Stmt& st, int f) {
  Manga m;
  m.ID = st.Int(f + 0);
  m.Slug = st.Text(f + 1);
  m.Title = st.Text(f + 2);
  m.TitleNormalized = st.Text(f + 3);
  m.OriginalTitle = st.Text(f + 4);
  m.Description = st.Text(f + 5);
  m.Author = st.Text(f + 6);
  m.Artist = st.Text(f + 7);
  m.Status = st.Text(f + 8);
  m.CoverPath = st.Text(f + 9);
  // A damaged list reads as empty rather than hiding the series.
  m.Genres = decodeLenient(st.TextView(f + 10));
  m.CreatedAt = st.Text(f + 11);
  m.UpdatedAt = st.Text(f + 12);
  m.DisplayTitle = st.Text(f + 13);
  m.MetadataLocked = decodeLenient(st.TextView(f + 14));
  return m;
}

// Shared with chapter_repository.cpp, for writes of several series in one transaction.
Result<void> upsertManga(database::Conn& conn, Manga& m) {
  if (m.Status.empty()) m.Status = "unknown";
  auto st = TRY(conn.Prepare(kUpsert));
  st.BindAll(m.Slug, m.Title, m.TitleNormalized, m.OriginalTitle, m.Description, m.Author, m.Artist, m.Status,
             m.CoverPath);
  if (!TRY(st.Step())) return NoRows();
  Manga stored = scanManga(st);
  TRY(st.Step());  // runs the statement to its end
  m = std::move(stored);
  return {};
}

Result<void> MangaRepository::Upsert(const util::Context& ctx, Manga& m) {
  TRY_WRAP(ctx.Err(), "upsert manga");
  auto conn = db_->Acquire();
  TRY_WRAP(upsertManga(conn, m), "upsert manga");
  return {};
}

Result<Manga> MangaRepository::GetByID(const util::Context& ctx, int64_t id) {
  TRY_WRAP(ctx.Err(), "get manga {}", id);
  return TRY_WRAP(getOne(*db_, kSelectByID, id), "get manga {}", id);
}

Result<Manga> MangaRepository::GetBySlug(const util::Context& ctx, std::string_view slug) {
  TRY_WRAP(ctx.Err(), "get manga by slug {}", slug);
  return TRY_WRAP(getOne(*db_, kSelectBySlug, slug), "get manga by slug {}", slug);
}

Result<std::vector<Manga>> MangaRepository::List(const util::Context& ctx, std::string_view query) {
  TRY_WRAP(ctx.Err(), "list mangas");
  std::vector<Manga> all;
  {
    auto conn = db_->Read();
    // Sized once: growing by doubling moves every record several times.
    all.reserve(static_cast<size_t>(TRY_WRAP(Count(ctx), "list mangas")));
    auto st = TRY_WRAP(conn.Prepare(kSelectAll), "list mangas");
    while (TRY_WRAP(st.Step(), "list mangas")) all.push_back(scanManga(st));
  }
  if (query.empty()) {
    // Sort positions, then move each record once: a record is a few dozen
    // strings, too heavy to shuffle around inside the sort.
    auto order = util::Positions(all.size());
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return all[a].Shown() < all[b].Shown(); });
    util::ApplyOrder(all, order);
    return all;
  }
  std::vector<std::pair<double, size_t>> scored;
  for (size_t i = 0; i < all.size(); ++i) {
    const auto& m = all[i];
    double a = textnorm::MatchScore(query, m.TitleNormalized);
    if (!m.DisplayTitle.empty()) a = std::max(a, textnorm::MatchScore(query, textnorm::Normalize(m.DisplayTitle)));
    double b = textnorm::MatchScore(query, textnorm::Normalize(m.Author)) * 0.5;
    double score = std::max(a, b);
    if (score > 0) scored.emplace_back(score, i);
  }
  std::stable_sort(scored.begin(), scored.end(), [](const auto& x, const auto& y) { return x.first > y.first; });
  std::vector<Manga> out;
  out.reserve(scored.size());
  for (const auto& [score, i] : scored) out.push_back(std::move(all[i]));
  return out;
}

Result<std::vector<Manga>> MangaRepository::ListWithChapters(const util::Context& ctx, std::string_view query) {
  auto all = TRY_WRAP(List(ctx, query), "list mangas with chapters");
  std::unordered_set<int64_t> with;
  {
    auto conn = db_->Read();
    auto st = TRY_WRAP(conn.Prepare(kWithChapters), "list mangas with chapters");
    while (TRY_WRAP(st.Step(), "list mangas with chapters")) with.insert(st.Int(0));
  }
  // Filtered where they lie: a second list of every record is megabytes of
  // fresh memory on each library request.
  std::erase_if(all, [&](const Manga& m) { return !with.count(m.ID); });
  return all;
}

Result<void> MangaRepository::EachWithChapters(const util::Context& ctx,
                                               const std::function<bool(const ListedManga&)>& fn) {
  TRY_WRAP(ctx.Err(), "list mangas with chapters");
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kListedWithChapters), "list mangas with chapters");
  ListedManga m;
  while (TRY_WRAP(st.Step(), "list mangas with chapters")) {
    m.ID = st.Int(0);
    m.Slug = st.TextView(1);
    m.Title = st.TextView(2);
    m.DisplayTitle = st.TextView(3);
    m.Author = st.TextView(4);
    m.Status = st.TextView(5);
    m.HasCover = st.Int(6) != 0;
    m.UpdatedAt = st.TextView(7);
    m.MetadataLocked = decodeLenient(st.TextView(8));
    m.Archived = st.Int(9) == 1;
    m.UnreadCount = st.Int(10);
    if (st.TextView(11).empty()) {
      m.Source = {};
    } else {
      m.Source = MangaSourceInfo{st.Text(11), st.Text(12), st.Text(13), st.Text(14)};
    }
    if (!fn(m)) break;
  }
  return {};
}

Result<int64_t> MangaRepository::Count(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count mangas");
  return TRY_WRAP(db_->Read().QueryInt("SELECT COUNT(*) FROM mangas"), "count mangas");
}

uint64_t MangaRepository::DataGeneration() { return db_->Generation(); }

Result<void> MangaRepository::Delete(const util::Context& ctx, int64_t id) {
  TRY_WRAP(ctx.Err(), "delete manga {}", id);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kDelete, id), "delete manga {}", id);
  return {};
}

Result<void> MangaRepository::UpdateMetadata(const util::Context& ctx, int64_t id, const Manga& in) {
  TRY_WRAP(ctx.Err(), "update metadata for manga {}", id);
  std::unordered_set<std::string> locked;
  if (auto cur = GetByID(ctx, id)) locked.insert(cur->MetadataLocked.begin(), cur->MetadataLocked.end());
  auto keep = [&](std::string_view field, const std::string& v) {
    return locked.count(std::string(field)) ? std::string() : v;
  };
  std::string description = keep("description", in.Description);
  std::string author = keep("author", in.Author);
  std::string artist = keep("artist", in.Artist);
  std::string status = keep("status", in.Status);
  std::string genres;
  if (!locked.count("genres") && !in.Genres.empty()) genres = EncodeStringList(in.Genres);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kUpdateMetadata, description, author, artist, status, genres, id), "update metadata for manga {}",
           id);
  return {};
}

Result<void> MangaRepository::SetManualMetadata(const util::Context& ctx, int64_t id,
                                                const std::map<std::string, std::string>& fields,
                                                const std::vector<std::string>& genres, bool genresGiven) {
  auto cur = GetByID(ctx, id);
  if (!cur) return Wrap(cur.error(), "manga {} introuvable", id);
  std::unordered_set<std::string> locked(cur->MetadataLocked.begin(), cur->MetadataLocked.end());
  auto conn = db_->Acquire();
  for (const auto& [name, value] : fields) {
    if (name == "genres") continue;
    // The statement comes from the fixed table above, never from the caller.
    const char* sql = manualFieldSQL(name);
    if (!sql) continue;
    if (name == "status" && !value.empty() && !isKnownStatus(value)) continue;
    TRY_WRAP(conn.Run(sql, value, id), "set {} for manga {}", name, id);
    locked.insert(name);
  }
  if (genresGiven) {
    std::string text = genres.empty() ? std::string() : EncodeStringList(genres);
    TRY_WRAP(conn.Run(kSetGenres, text, id), "set genres for manga {}", id);
    locked.insert("genres");
  }
  TRY_WRAP(conn.Run(kSetLocks, EncodeStringList(lockList(locked)), id), "lock metadata for manga {}", id);
  return {};
}

Result<void> MangaRepository::ClearMetadataLock(const util::Context& ctx, int64_t id, std::string_view field) {
  auto cur = TRY(GetByID(ctx, id));
  std::vector<std::string> rest;
  for (auto& f : cur.MetadataLocked)
    if (f != field) rest.push_back(f);
  auto conn = db_->Acquire();
  if (field == "title") {
    TRY_WRAP(conn.Run(kClearTitleLock, EncodeStringList(rest), id), "clear metadata lock for manga {}", id);
  } else {
    TRY_WRAP(conn.Run(kClearLock, EncodeStringList(rest), id), "clear metadata lock for manga {}", id);
  }
  return {};
}

Result<void> MangaRepository::ApplyManualEdit(const util::Context& ctx, int64_t id, const ManualEdit& e,
                                              ManualEditStep& failedAt) {
  const bool fieldsGiven = !e.fields.empty() || e.genres.has_value();
  failedAt = !e.unlock.empty() ? ManualEditStep::Unlock : fieldsGiven ? ManualEditStep::Fields : ManualEditStep::Source;
  TRY_WRAP(ctx.Err(), "edit manga {}", id);
  // The nested calls below take the writer again: the lock is this thread's,
  // so they all run inside this one transaction.
  auto conn = db_->Acquire();
  auto tx = TRY_WRAP(conn.Begin(), "edit manga {}", id);
  for (const auto& field : e.unlock) TRY_WRAP(ClearMetadataLock(ctx, id, field), "unlock {} of manga {}", field, id);
  if (fieldsGiven) {
    failedAt = ManualEditStep::Fields;
    TRY(SetManualMetadata(ctx, id, e.fields, e.genres.value_or(std::vector<std::string>{}), e.genres.has_value()));
  }
  if (e.source) {
    failedAt = ManualEditStep::Source;
    const auto& s = *e.source;
    TRY_WRAP(conn.Run(kSetSource, s.ProviderID, s.RemoteID, s.Name, s.Language, id), "set source for manga {}", id);
  }
  failedAt = fieldsGiven ? ManualEditStep::Fields : failedAt;
  TRY_WRAP(tx.Commit(), "edit manga {}", id);
  return {};
}

Result<void> MangaRepository::SetCover(const util::Context& ctx, int64_t id, std::string_view path) {
  TRY_WRAP(ctx.Err(), "set cover for manga {}", id);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kSetCover, path, id), "set cover for manga {}", id);
  return {};
}

Result<void> MangaRepository::SetArchived(const util::Context& ctx, int64_t id, bool archived) {
  TRY_WRAP(ctx.Err(), "set archived for manga {}", id);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kSetArchived, archived, id), "set archived for manga {}", id);
  return {};
}

Result<std::set<int64_t>> MangaRepository::ArchivedIDs(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "list archived mangas");
  std::set<int64_t> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kArchivedIDs), "list archived mangas");
  while (TRY_WRAP(st.Step(), "list archived mangas")) out.insert(st.Int(0));
  return out;
}

Result<void> MangaRepository::SetSource(const util::Context& ctx, int64_t id, std::string_view providerID,
                                        std::string_view remoteID, std::string_view name, std::string_view language) {
  TRY_WRAP(ctx.Err(), "set source for manga {}", id);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kSetSource, providerID, remoteID, name, language, id), "set source for manga {}", id);
  return {};
}

Result<std::map<int64_t, MangaSourceInfo>> MangaRepository::MangaSources(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "list manga sources");
  std::map<int64_t, MangaSourceInfo> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kSources), "list manga sources");
  while (TRY_WRAP(st.Step(), "list manga sources"))
    out[st.Int(0)] = MangaSourceInfo{st.Text(1), st.Text(2), st.Text(3), st.Text(4)};
  return out;
}

Result<std::vector<MangaToMeasure>> MangaRepository::DueForPageAspect(const util::Context& ctx, int limit) {
  TRY_WRAP(ctx.Err(), "list mangas due for page aspect");
  std::vector<MangaToMeasure> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kDueForPageAspect), "list mangas due for page aspect");
  st.Bind(1, limit);
  while (TRY_WRAP(st.Step(), "list mangas due for page aspect"))
    out.push_back(MangaToMeasure{st.Int(0), st.Text(1), st.Text(2)});
  return out;
}

Result<void> MangaRepository::SetPageAspect(const util::Context& ctx, int64_t id, double ratio) {
  TRY_WRAP(ctx.Err(), "set page aspect for manga {}", id);
  auto conn = db_->Acquire();
  TRY_WRAP(conn.Run(kSetPageAspect, ratio, id), "set page aspect for manga {}", id);
  return {};
}

Result<double> MangaRepository::PageAspect(const util::Context& ctx, int64_t id) {
  TRY_WRAP(ctx.Err(), "get page aspect for manga {}", id);
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kPageAspect), "get page aspect for manga {}", id);
  st.Bind(1, id);
  if (!TRY_WRAP(st.Step(), "get page aspect for manga {}", id)) return 0.0;
  return st.Double(0);
}

Result<std::map<int64_t, int64_t>> MangaRepository::UnreadCounts(const util::Context& ctx) {
  TRY_WRAP(ctx.Err(), "count unread chapters");
  std::map<int64_t, int64_t> out;
  auto conn = db_->Read();
  auto st = TRY_WRAP(conn.Prepare(kUnreadCounts), "count unread chapters");
  while (TRY_WRAP(st.Step(), "count unread chapters")) out[st.Int(0)] = st.Int(1);
  return out;
}

StatementSet statements::Mangas() {
  StatementSet set{"manga", {kSelectByID, kSelectBySlug,     kSelectAll,     kUpsert,      kWithChapters,
                             kDelete,     kUpdateMetadata,   kSetGenres,     kSetLocks,    kClearTitleLock,
                             kClearLock,  kSetCover,         kSetArchived,   kArchivedIDs, kSetSource,
                             kSources,    kDueForPageAspect, kSetPageAspect, kPageAspect,  kUnreadCounts}};
  for (const auto& f : kManualFields) set.statements.push_back(f.sql);
  return set;
}

}  // namespace korvel::repository
