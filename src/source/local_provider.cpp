/*
 * Answers provider calls from the library's own repositories instead of a remote site. Remote ids
 * are decimal row ids: those returned by Search go into Manga and Chapters, and those returned by
 * Chapters go into ChapterPages. A malformed id or a repository error is handed back to the caller
 * through TRY.
 */
#include "source/local_provider.hpp"

#include <charconv>

#include "repository/chapter_repository.hpp"
#include "repository/manga_repository.hpp"
#include "textnorm/textnorm.hpp"

namespace korvel::source {

namespace {

// The whole text must be one 64-bit decimal number: "+12" gives 12, while "", "+", "12a" and an
// overflowing number are errors. The plus is skipped by hand because from_chars refuses it.
Result<int64_t> parseLocalID(std::string_view s) {
  int64_t v = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  if (b != e && *b == '+') ++b;
  auto [p, ec] = std::from_chars(b, e, v);
  if (s.empty() || b == e || ec != std::errc() || p != e)
    return MakeError(ErrorKind::Invalid, "local provider: invalid remote id {}", Quote(s));
  return v;
}

RemoteManga toRemote(const repository::Manga& m) {
  RemoteManga r;
  r.provider_id = "local";
  r.remote_id = std::to_string(m.ID);
  r.title = m.Title;
  r.description = m.Description;
  r.author = m.Author;
  r.artist = m.Artist;
  r.status = m.Status;
  // The address is built from the series id; the stored path only decides whether there is a cover
  // to offer.
  if (!m.CoverPath.empty()) r.cover_url = "/api/v1/covers/" + std::to_string(m.ID);
  return r;
}

}  // namespace

Capabilities LocalProvider::Capabilities() const {
  // Qualified because the method of the same name hides the type here.
  source::Capabilities c;
  c.search = true;
  return c;
}

Health LocalProvider::Health(const util::Context&) { return {"ok", ""}; }

Result<SearchPage> LocalProvider::Search(const util::Context& ctx, const std::string& query, int page,
                                         const SearchFilters&) {
  // Page 0 carries every match at once, so later pages are empty. The filters are not used.
  if (page > 0) return SearchPage{};
  auto mangas = TRY(Mangas->List(ctx, textnorm::Normalize(query)));
  SearchPage out;
  out.results.reserve(mangas.size());
  for (const auto& m : mangas) out.results.push_back(toRemote(m));
  return out;
}

Result<RemoteManga> LocalProvider::Manga(const util::Context& ctx, const MangaRef& ref) {
  int64_t id = TRY(parseLocalID(ref.remote_id));
  return toRemote(TRY(Mangas->GetByID(ctx, id)));
}

Result<std::vector<RemoteChapter>> LocalProvider::Chapters(const util::Context& ctx, const MangaRef& ref) {
  int64_t id = TRY(parseLocalID(ref.remote_id));
  auto chapters = TRY(ChapterRepo->ListByManga(ctx, id));
  std::vector<RemoteChapter> out;
  out.reserve(chapters.size());
  for (const auto& c : chapters) {
    RemoteChapter r;
    r.provider_id = "local";
    r.remote_id = std::to_string(c.ID);
    // The caller's own text is passed on, not the parsed number, so it matches the reference asked
    // with.
    r.manga_remote_id = ref.remote_id;
    r.name = c.Title;
    r.chapter_number = c.ChapterNumber;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<RemotePage>> LocalProvider::ChapterPages(const util::Context& ctx, const ChapterRef& ref) {
  // This is a chapter's id, unlike in Chapters, where it is a series'.
  int64_t id = TRY(parseLocalID(ref.remote_id));
  auto pages = TRY(ChapterRepo->ListPages(ctx, id));
  std::vector<RemotePage> out;
  out.reserve(pages.size());
  for (const auto& p : pages) {
    RemotePage r;
    r.index = p.PageIndex;
    r.image_url = "/api/v1/pages/" + std::to_string(p.ID) + "/image";
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace korvel::source
