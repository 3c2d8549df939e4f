/*
 * Turns provider calls into Suwayomi client calls, and the records that come back into Remote*
 * structs. List calls pass the stored source id to the client; the others first parse the numeric
 * id from the caller's reference. TRY hands a client error straight back to the caller. Ids go out
 * as decimal strings, so the lookups can read back what the conversions wrote. Discovery builds
 * one provider per listed source, all sharing one client.
 */
#include "source/suwayomi_provider.hpp"

#include <charconv>

namespace korvel::source {

namespace {

// The whole text must be a decimal int64: "42" gives 42, while "", "42x" and " 42" are Invalid
// errors.
Result<int64_t> parseSuwayomiID(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops without an error at the first non-digit, so only the end check catches "42x".
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return MakeError(ErrorKind::Invalid, "suwayomi provider: invalid remote id {}", Quote(s));
  }
  return v;
}

}  // namespace

// The match is exact and case-sensitive; a licensed title counts as completed.
std::string MapSuwayomiStatus(std::string_view status) {
  if (status == "ONGOING") return "ongoing";
  if (status == "COMPLETED" || status == "PUBLISHING_FINISHED" || status == "LICENSED") return "completed";
  if (status == "CANCELLED") return "cancelled";
  if (status == "ON_HIATUS") return "hiatus";
  return "unknown";
}

std::optional<util::TimePoint> ParseUploadDate(std::string_view text) {
  int64_t ms = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), ms);
  // "0" or a negative number counts as no date, so the chapter stays undated instead of landing in
  // 1970.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || ms <= 0) return std::nullopt;
  return util::TimePoint(std::chrono::milliseconds(ms));
}

SuwayomiSourceProvider::SuwayomiSourceProvider(std::shared_ptr<const SuwayomiClient> client, const SuwayomiSource& src)
    : client_(std::move(client)),
      source_id_(src.id),
      source_name_(src.name),
      source_lang_(src.lang),
      is_nsfw_(src.is_nsfw),
      rating_(src.content_warning) {}

source::Capabilities SuwayomiSourceProvider::Capabilities() const {
  // The type needs source:: because inside the class the bare name means this method. Flags not
  // set here keep the struct's defaults.
  source::Capabilities c;
  c.search = true;
  c.popular = true;
  return c;
}

source::Health SuwayomiSourceProvider::Health(const util::Context& ctx) {
  // A failed ping becomes a "down" value carrying the client's message, so callers have no error
  // case to handle.
  if (auto v = client_->Ping(ctx); !v) return {"down", v.error().message};
  return {"ok", ""};
}

RemoteManga SuwayomiSourceProvider::ToRemoteManga(const SuwayomiManga& m) const {
  RemoteManga r;
  r.provider_id = ID();
  r.source_id = source_id_;
  // Manga and Chapters parse this text back through parseSuwayomiID, so it must stay a plain
  // number.
  r.remote_id = std::to_string(m.id);
  r.title = m.title;
  r.description = m.description;
  r.author = m.author;
  r.artist = m.artist;
  r.status = MapSuwayomiStatus(m.status);
  r.cover_url = client_->AbsoluteURL(m.thumbnail_url);
  r.genres = m.genre;
  r.url = client_->AbsoluteURL(m.url);
  return r;
}

// The manga id comes from the caller, not from the record, so each chapter carries the very id it
// was asked for with.
RemoteChapter SuwayomiSourceProvider::ToRemoteChapter(const SuwayomiChapter& c,
                                                      const std::string& mangaRemoteID) const {
  RemoteChapter r;
  r.provider_id = ID();
  r.source_id = source_id_;
  r.remote_id = std::to_string(c.id);
  r.manga_remote_id = mangaRemoteID;
  r.name = c.name;
  r.chapter_number = c.chapter_number;  // always present: Suwayomi's own value for "no number" passes through
  r.scanlator = c.scanlator;
  r.published_at = ParseUploadDate(c.upload_date);
  r.url = c.url;
  return r;
}

SearchPage SuwayomiSourceProvider::toPage(const SuwayomiMangaPage& p) const {
  SearchPage page;
  page.has_next_page = p.has_next_page;
  page.results.reserve(p.mangas.size());
  for (const auto& m : p.mangas) page.results.push_back(ToRemoteManga(m));
  return page;
}

Result<SearchPage> SuwayomiSourceProvider::Search(const util::Context& ctx, const std::string& query, int page,
                                                  const SearchFilters&) {
  // The filters are not applied: the parameter has no name, and only query and page reach the
  // client.
  return toPage(TRY(client_->SearchManga(ctx, source_id_, query, page)));
}

Result<SearchPage> SuwayomiSourceProvider::Popular(const util::Context& ctx, int page) {
  return toPage(TRY(client_->PopularManga(ctx, source_id_, page)));
}

Result<SearchPage> SuwayomiSourceProvider::Latest(const util::Context& ctx, int page) {
  return toPage(TRY(client_->LatestManga(ctx, source_id_, page)));
}

Result<RemoteManga> SuwayomiSourceProvider::Manga(const util::Context& ctx, const MangaRef& ref) {
  // A malformed id fails here, before the client is called.
  auto id = TRY(parseSuwayomiID(ref.remote_id));
  return ToRemoteManga(TRY(client_->MangaByID(ctx, id)));
}

Result<std::vector<RemoteChapter>> SuwayomiSourceProvider::Chapters(const util::Context& ctx, const MangaRef& ref) {
  auto id = TRY(parseSuwayomiID(ref.remote_id));
  auto chapters = TRY(client_->ChaptersByMangaID(ctx, id));
  std::vector<RemoteChapter> out;
  out.reserve(chapters.size());
  for (const auto& c : chapters) out.push_back(ToRemoteChapter(c, ref.remote_id));
  return out;
}

Result<std::vector<RemotePage>> SuwayomiSourceProvider::ChapterPages(const util::Context& ctx, const ChapterRef& ref) {
  // This is the chapter's own id, as ToRemoteChapter wrote it, not the manga's.
  auto id = TRY(parseSuwayomiID(ref.remote_id));
  auto pages = TRY(client_->ChapterPages(ctx, id));
  std::vector<RemotePage> out;
  out.reserve(pages.size());
  for (size_t i = 0; i < pages.size(); ++i) {
    RemotePage p;
    // Pages are numbered from 0 in the client's order.
    p.index = static_cast<int>(i);
    p.image_url = client_->AbsoluteURL(pages[i]);
    out.push_back(std::move(p));
  }
  return out;
}

// A failed listing returns its error and no providers. Each provider holds its own reference to
// the client, which therefore lives as long as the last of them.
Result<std::vector<std::shared_ptr<SuwayomiSourceProvider>>> DiscoverSuwayomiProviders(
    const util::Context& ctx, std::shared_ptr<const SuwayomiClient> client) {
  auto sources = TRY(client->ListSources(ctx));
  std::vector<std::shared_ptr<SuwayomiSourceProvider>> out;
  out.reserve(sources.size());
  for (const auto& s : sources) out.push_back(std::make_shared<SuwayomiSourceProvider>(client, s));
  return out;
}

}  // namespace korvel::source
