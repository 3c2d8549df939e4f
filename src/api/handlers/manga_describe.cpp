// What a series is made of for the API: its list item, its progress summary
// and where it came from. Used by the list, the detail and the editing endpoints.
#include <boost/json/array.hpp>

#include "api/handlers/manga_handler.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/download_job_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/progress_repository.hpp"
#include "source/registry.hpp"
#include "storage/storage.hpp"

namespace korvel::handlers {

namespace json = boost::json;

namespace {
json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}
}  // namespace

json::object toJSON(const progressSummary& p) {
  json::object o;
  o["chapter_id"] = p.chapter_id;
  o["page_index"] = p.page_index;
  if (p.scroll_ratio != 0) o["scroll_ratio"] = p.scroll_ratio;
  o["completed"] = p.completed;
  if (!p.chapter_key.empty()) o["chapter_key"] = p.chapter_key;
  if (!p.device_name.empty()) o["device_name"] = p.device_name;
  return o;
}

json::object toJSON(const mangaSourceDTO& s) {
  json::object o;
  o["provider_id"] = s.provider_id;
  o["name"] = s.name;
  if (!s.language.empty()) o["language"] = s.language;
  return o;
}

json::object toJSON(const sourceRefDTO& s) {
  json::object o;
  o["provider_id"] = s.provider_id;
  o["remote_manga_id"] = s.remote_manga_id;
  return o;
}

json::object toJSON(const mangaListItem& m) {
  json::object o;
  o["id"] = m.id;
  o["slug"] = m.slug;
  o["title"] = m.title;
  o["author"] = m.author;
  o["status"] = m.status;
  if (!m.cover_url.empty()) o["cover_url"] = m.cover_url;
  o["favorite"] = m.favorite;
  o["updated_at"] = m.updated_at;
  if (m.progress) o["progress"] = toJSON(*m.progress);
  o["is_completed"] = m.is_completed;
  if (m.source) o["source"] = toJSON(*m.source);
  if (m.unread_count != 0) o["unread_count"] = m.unread_count;
  if (m.pending_chapters != 0) o["pending_chapters"] = m.pending_chapters;
  if (m.archived) o["archived"] = true;
  if (!m.categories.empty()) o["categories"] = strings(m.categories);
  if (!m.folder_title.empty()) o["folder_title"] = m.folder_title;
  if (!m.metadata_locked.empty()) o["metadata_locked"] = strings(m.metadata_locked);
  return o;
}

mangaListItem toListItem(bool favorite, const repository::Manga& m) {
  mangaListItem it;
  it.id = m.ID;
  it.slug = m.Slug;
  it.title = m.Shown();
  it.author = m.Author;
  it.status = m.Status;
  if (!m.CoverPath.empty()) it.cover_url = "/api/v1/covers/" + std::to_string(m.ID);
  it.favorite = favorite;
  it.updated_at = m.UpdatedAt;
  if (!m.DisplayTitle.empty()) it.folder_title = m.Title;
  it.metadata_locked = m.MetadataLocked;
  return it;
}

Result<ProgressAndCompletion> MangaHandler::loadProgressAndCompletion(const util::Context& ctx,
                                                                     int64_t mangaID) const {
  ProgressAndCompletion out;
  if (!Progress) return out;
  auto row = Progress->LatestForManga(ctx, mangaID);
  if (!row) {
    if (row.error().Is(ErrorKind::NotFound)) return out;
    return Wrap(row.error(), "latest progress of manga {}", mangaID);
  }
  out.progress = progressSummary{row->chapter_id, row->page_index, row->scroll_ratio,
                                 row->completed,  row->chapter_key, row->device_name};
  if (row->completed) {
    auto chapters = Chapters->ListByManga(ctx, mangaID);
    if (!chapters) return Wrap(chapters.error(), "list chapters of manga {}", mangaID);
    out.completed = !chapters->empty() && chapters->back().ID == row->chapter_id;
  }
  return out;
}

std::map<std::string, sourceRefDTO> MangaHandler::sourceRefIndex(const util::Context& ctx) const {
  std::map<std::string, sourceRefDTO> index;
  if (!Jobs) return index;
  auto refs = Jobs->ListCompletedSourceRefs(ctx);
  if (!refs) return index;
  for (const auto& r : *refs) {
    sourceRefDTO dto{r.provider_id, r.remote_manga_id, r.source_name};
    index.try_emplace(r.manga_title, dto);
    const std::string folder = storage::SanitizeFilename(r.manga_title);
    if (folder != r.manga_title) index.try_emplace(folder, dto);
  }
  return index;
}

std::optional<sourceRefDTO> MangaHandler::sourceRefForTitle(const util::Context& ctx,
                                                            const std::string& title) const {
  if (!Jobs) return std::nullopt;
  auto refs = Jobs->ListCompletedSourceRefs(ctx);
  if (!refs) return std::nullopt;
  for (const auto& r : *refs)
    if (r.manga_title == title || storage::SanitizeFilename(r.manga_title) == title)
      return sourceRefDTO{r.provider_id, r.remote_manga_id, r.source_name};
  return std::nullopt;
}

mangaSourceDTO MangaHandler::describeStoredSource(const repository::MangaSourceInfo& s) const {
  if (s.ProviderID == "local") return {"local", "Dossier local", ""};
  mangaSourceDTO d{s.ProviderID, s.Name, s.Language};
  if (Registry) {
    if (auto p = Registry->Get(s.ProviderID)) {
      if (d.name.empty()) d.name = p->Name();
      if (d.language.empty()) d.language = p->Language();
    }
  }
  if (d.name.empty()) d.name = d.provider_id;
  return d;
}

std::optional<mangaSourceDTO> MangaHandler::describeSource(const std::optional<sourceRefDTO>& ref) const {
  if (!ref) return std::nullopt;
  mangaSourceDTO d{ref->provider_id, ref->source_name, ""};
  if (Registry) {
    if (auto p = Registry->Get(ref->provider_id)) {
      if (d.name.empty()) d.name = p->Name();
      d.language = p->Language();
    }
  }
  if (d.name.empty()) d.name = "Source inconnue";
  return d;
}

}  // namespace korvel::handlers
