// What a series is made of for the API: its list item, its progress summary,
// where it came from, and its detail.
#include <boost/json/array.hpp>

#include "api/handlers/manga_handler.hpp"
#include "httpx/json_writer.hpp"

namespace korvel::handlers {

namespace json = boost::json;

namespace {
json::array strings(const std::vector<std::string>& v) {
  json::array a;
  for (const auto& s : v) a.emplace_back(s);
  return a;
}
}  // namespace

// The chapter id, page index and completed flag are sent even at 0 or false; a zero scroll ratio
// and empty texts are dropped. writeItem repeats these rules inline, so a change here belongs
// there too.
json::object toJSON(const catalogue::ProgressSummary& p) {
  json::object o;
  o["chapter_id"] = p.chapter_id;
  o["page_index"] = p.page_index;
  if (p.scroll_ratio != 0) o["scroll_ratio"] = p.scroll_ratio;
  o["completed"] = p.completed;
  if (!p.chapter_key.empty()) o["chapter_key"] = p.chapter_key;
  if (!p.device_name.empty()) o["device_name"] = p.device_name;
  return o;
}

json::object toJSON(const catalogue::SourceLabel& s) {
  json::object o;
  o["provider_id"] = s.provider_id;
  o["name"] = s.name;
  if (!s.language.empty()) o["language"] = s.language;
  return o;
}

json::object toJSON(const catalogue::SourceRef& s) {
  json::object o;
  o["provider_id"] = s.provider_id;
  o["remote_manga_id"] = s.remote_manga_id;
  return o;
}

// Builds the list item as an object, which the series detail then extends with its own keys. Empty
// cover, folder title and lists, zero counts, a false archived flag and unset progress or source
// are left out; author and status are sent even when empty, and favorite and is_completed even
// when false. A reader must therefore take a missing count as 0 and a missing archived as false.
json::object toJSON(const catalogue::SeriesItem& m) {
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

namespace {

// The list item written as it goes: the keys, their order and their
// omissions are those of toJSON above (a test holds the two together).
void writeItem(httpx::JSONWriter& w, const catalogue::SeriesItem& m) {
  // Hides the namespace's strings() inside this function and writes straight to w instead of
  // building an array. It would write [] for an empty list, so the calls below test for that first
  // to leave the key out.
  auto strings = [&](std::string_view key, const std::vector<std::string>& v) {
    w.Key(key);
    w.BeginArray();
    for (const auto& s : v) w.String(s);
    w.EndArray();
  };
  w.BeginObject();
  w.Member("id", m.id);
  w.Member("slug", m.slug);
  w.Member("title", m.title);
  w.Member("author", m.author);
  w.Member("status", m.status);
  if (!m.cover_url.empty()) w.Member("cover_url", m.cover_url);
  w.Member("favorite", m.favorite);
  w.Member("updated_at", m.updated_at);
  if (m.progress) {
    // Must keep the omissions of toJSON for a ProgressSummary, since that function is not called
    // on this path.
    const auto& p = *m.progress;
    w.Key("progress");
    w.BeginObject();
    w.Member("chapter_id", p.chapter_id);
    w.Member("page_index", p.page_index);
    if (p.scroll_ratio != 0) w.Member("scroll_ratio", p.scroll_ratio);
    w.Member("completed", p.completed);
    if (!p.chapter_key.empty()) w.Member("chapter_key", p.chapter_key);
    if (!p.device_name.empty()) w.Member("device_name", p.device_name);
    w.EndObject();
  }
  w.Member("is_completed", m.is_completed);
  if (m.source) {
    w.Key("source");
    w.BeginObject();
    w.Member("provider_id", m.source->provider_id);
    w.Member("name", m.source->name);
    if (!m.source->language.empty()) w.Member("language", m.source->language);
    w.EndObject();
  }
  if (m.unread_count != 0) w.Member("unread_count", m.unread_count);
  if (m.pending_chapters != 0) w.Member("pending_chapters", m.pending_chapters);
  if (m.archived) w.Member("archived", true);
  if (!m.categories.empty()) strings("categories", m.categories);
  if (!m.folder_title.empty()) w.Member("folder_title", m.folder_title);
  if (!m.metadata_locked.empty()) strings("metadata_locked", m.metadata_locked);
  w.EndObject();
}

}  // namespace

// Writes the whole library as text without building a JSON tree first, which spares an object per
// series. The reserve grows with the list: 1000 series ask for 64 + 256000 = 256064 bytes up
// front, and a longer text still fits because the string can grow. An empty library gives an empty
// mangas array, not null.
std::string LibraryJSON(const catalogue::Library& library) {
  std::string out;
  // About 220 bytes per series in a typical library: one allocation, not twenty.
  out.reserve(64 + library.items.size() * 256);
  httpx::JSONWriter w(out);
  w.BeginObject();
  w.Key("mangas");
  w.BeginArray();
  for (const auto& it : library.items) writeItem(w, it);
  w.EndArray();
  w.Member("sort", library.sort);
  w.EndObject();
  // Added past the writer, directly to the string it fills, so it has to come after EndObject has
  // closed the document.
  out += '\n';
  return out;
}

// Starts from the list item's object and adds what only the detail shows, so a key added to the
// item appears here as well. The chapters are built first and moved in near the end; the count is
// taken from d.chapters, not from the array.
json::object toJSON(const catalogue::SeriesDetail& d) {
  json::array chapters;
  chapters.reserve(d.chapters.size());
  for (const auto& c : d.chapters) {
    json::object o;
    o["id"] = c.id;
    o["chapter_key"] = c.chapter_key;
    // Tested for presence, not for value: a chapter numbered 0 keeps its number, whereas the page
    // index below is dropped at 0.
    if (c.chapter_number) o["chapter_number"] = *c.chapter_number;
    if (!c.title.empty()) o["title"] = c.title;
    o["page_count"] = c.page_count;
    o["read"] = c.read;
    if (c.page_index != 0) o["page_index"] = c.page_index;
    // A chapter opened but still at page index 0 shows it through this key alone, as its
    // page_index is left out.
    if (c.started) o["started"] = true;
    chapters.emplace_back(std::move(o));
  }
  const auto& m = d.series;
  json::object o = toJSON(d.item);
  if (!m.Description.empty()) o["description"] = m.Description;
  if (!m.Artist.empty()) o["artist"] = m.Artist;
  if (!m.Genres.empty()) o["genres"] = strings(m.Genres);
  o["chapter_count"] = d.chapters.size();
  if (d.volume_count != 0) o["volume_count"] = d.volume_count;
  if (!d.latest_chapter_at.empty()) o["latest_chapter_at"] = d.latest_chapter_at;
  if (!m.CreatedAt.empty()) o["added_at"] = m.CreatedAt;
  o["chapters"] = std::move(chapters);
  // Separate from the item's source: that one carries a name and language for display, this one
  // the series' id at the provider.
  if (d.source_ref) o["source_ref"] = toJSON(*d.source_ref);
  o["followed"] = d.followed;
  // Replaces the value the item may already have put under this key. When this count is 0 nothing
  // is assigned, and the item's value, if there is one, stays.
  if (d.pending_chapters != 0) o["pending_chapters"] = d.pending_chapters;
  return o;
}

}  // namespace korvel::handlers
