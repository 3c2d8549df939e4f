/*
 * Serves a fixed catalogue of one series and two chapters from memory. NewMockProvider fills in
 * the title and the chapter table; Manga, Chapters and ChapterPages then compare the remote_id
 * they are given with that data and answer NotFound when it does not match. Page addresses are
 * only built as text under ImageBaseURL, so something must be listening there by the time a reader
 * fetches them.
 */
#include "source/mock_provider.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "source/registry.hpp"

namespace korvel::source {

namespace {
constexpr const char* kMockMangaID = "mock-manga-1";

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char can hold for bytes from 0x80 up,
  // hence the cast to unsigned char.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}
}  // namespace

std::shared_ptr<MockProvider> NewMockProvider(std::string imageBaseURL) {
  auto p = std::make_shared<MockProvider>();
  p->ImageBaseURL = std::move(imageBaseURL);
  p->mangaTitle = "Mock Manga";
  // The last number is the page count: chapter "1" has 3 pages, chapter "2" has 2.
  p->chapters = {{"1", "Chapter 1", 1.0, 3}, {"2", "Chapter 2", 2.0, 2}};
  return p;
}

Capabilities MockProvider::Capabilities() const {
  source::Capabilities c;
  c.search = true;
  c.latest = true;
  c.popular = true;
  return c;
}

Health MockProvider::Health(const util::Context&) { return {"ok", ""}; }

RemoteManga MockProvider::series() const {
  RemoteManga m;
  m.provider_id = "mock";
  m.remote_id = kMockMangaID;
  m.title = mangaTitle;
  m.description = "Manga de test généré en mémoire, aucun contenu réel.";
  m.status = "ongoing";
  m.url = ImageBaseURL + "/" + kMockMangaID;
  return m;
}

Result<SearchPage> MockProvider::Search(const util::Context&, const std::string& query, int page,
                                        const SearchFilters&) {
  SearchPage out;
  // The single result fits on page 0, so later pages are empty rather than an error.
  if (page > 0) return out;
  // An empty query matches; otherwise the title must contain the query, ignoring ASCII case, so
  // "MOCK" finds "Mock Manga".
  if (!query.empty() && lowerASCII(mangaTitle).find(lowerASCII(query)) == std::string::npos) return out;
  out.results.push_back(series());
  return out;
}

Result<RemoteManga> MockProvider::Manga(const util::Context&, const MangaRef& ref) {
  if (ref.remote_id != kMockMangaID)
    return MakeError(ErrorKind::NotFound, "mock provider: unknown manga {}", Quote(ref.remote_id));
  return series();
}

Result<std::vector<RemoteChapter>> MockProvider::Chapters(const util::Context&, const MangaRef& ref) {
  if (ref.remote_id != kMockMangaID)
    return MakeError(ErrorKind::NotFound, "mock provider: unknown manga {}", Quote(ref.remote_id));
  std::vector<RemoteChapter> out;
  for (const auto& c : chapters) {
    RemoteChapter r;
    r.provider_id = "mock";
    r.remote_id = c.remoteID;
    r.manga_remote_id = kMockMangaID;
    r.name = c.name;
    r.chapter_number = c.number;
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<RemotePage>> MockProvider::ChapterPages(const util::Context&, const ChapterRef& ref) {
  auto it = std::find_if(chapters.begin(), chapters.end(), [&](const auto& c) { return c.remoteID == ref.remote_id; });
  if (it == chapters.end())
    return MakeError(ErrorKind::NotFound, "mock provider: unknown chapter {}", Quote(ref.remote_id));
  std::vector<RemotePage> out;
  for (int i = 0; i < it->pages; ++i) {
    RemotePage p;
    p.index = i;
    // Page numbers start at 0: chapter "2" yields /chapters/2/pages/0.png and
    // /chapters/2/pages/1.png.
    p.image_url = fmt::format("{}/chapters/{}/pages/{}.png", ImageBaseURL, it->remoteID, i);
    out.push_back(std::move(p));
  }
  return out;
}

}  // namespace korvel::source
