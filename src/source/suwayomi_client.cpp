/*
 * Talks to a Suwayomi server through its GraphQL endpoint and turns the answers into plain
 * structs. A request method builds its variables, hands a fixed message to Exchange::Run and walks
 * the returned data object with small typed readers, whose path arguments end up in the error
 * text. Run turns transport failures, malformed JSON and GraphQL errors into error results. The
 * methods are const and make one exchange per call, without retrying.
 */
#include "source/suwayomi_client.hpp"

#include <limits>

#include <boost/json.hpp>
#include <fmt/format.h>

namespace korvel::source {

namespace json = boost::json;

// A build setting: -DKORVEL_KEIYOUSHI_INDEX_URL=... points at another index.
#ifndef KORVEL_KEIYOUSHI_INDEX_URL
#define KORVEL_KEIYOUSHI_INDEX_URL "https://raw.githubusercontent.com/keiyoushi/extensions/repo/index.min.json"
#endif
const std::string_view kKeiyoushiIndexURL = KORVEL_KEIYOUSHI_INDEX_URL;

namespace {

// The messages, character for character as Suwayomi is sent them.
constexpr std::string_view kPing = "{ aboutServer { version } }";
constexpr std::string_view kListSources = "{ sources { nodes { id name lang extension { contentWarning } } } }";
// The source is declared as LongString, so its identifier travels as a JSON string, while page is
// a JSON number. The three list messages share the field fetchSourceManga, which lets
// decodeMangaPage read the answers of all of them.
constexpr std::string_view kSearchManga =
    "mutation($source: LongString!, $q: String, $page: Int!) {\n\t\tfetchSourceManga(input: {source: $source, type: "
    "SEARCH, query: $q, page: $page}) {\n\t\t\thasNextPage\n\t\t\tmangas { id title author artist description status "
    "thumbnailUrl url sourceId }\n\t\t}\n\t}";
constexpr std::string_view kPopularManga =
    "mutation($source: LongString!, $page: Int!) {\n\t\tfetchSourceManga(input: {source: $source, type: POPULAR, "
    "page: $page}) {\n\t\t\thasNextPage\n\t\t\tmangas { id title author artist description status thumbnailUrl url "
    "sourceId }\n\t\t}\n\t}";
constexpr std::string_view kLatestManga =
    "mutation($source: LongString!, $page: Int!) {\n\t\tfetchSourceManga(input: {source: $source, type: LATEST, "
    "page: $page}) {\n\t\t\thasNextPage\n\t\t\tmangas { id title author artist description status thumbnailUrl url "
    "sourceId }\n\t\t}\n\t}";
constexpr std::string_view kMangaByID =
    "mutation($id: Int!) {\n\t\tfetchMangaAndChapters(input: {id: $id, fetchManga: true, fetchChapters: false}) "
    "{\n\t\t\tmanga { id title author artist description status thumbnailUrl url sourceId genre }\n\t\t}\n\t}";
constexpr std::string_view kChaptersByMangaID =
    "mutation($id: Int!) {\n\t\tfetchMangaAndChapters(input: {id: $id, fetchManga: false, fetchChapters: true}) "
    "{\n\t\t\tchapters { id name chapterNumber scanlator url mangaId uploadDate }\n\t\t}\n\t}";
constexpr std::string_view kChapterPages =
    "mutation($id: Int!) {\n\t\tfetchChapterPages(input: {chapterId: $id}) { pages }\n\t}";
constexpr std::string_view kFetchExtensions = "mutation { fetchExtensions(input: {}) { extensions { pkgName } } }";
constexpr std::string_view kExtensions =
    "{ extensions { nodes { pkgName name lang versionName iconUrl contentWarning isInstalled isObsolete hasUpdate } "
    "} }";
// Unlike the other messages, this one is a fmt pattern: doubled braces come out single and the
// lone {} takes the patch member, so "install" gives patch: {install: true}. A brace added here
// must be doubled.
constexpr std::string_view kUpdateExtension =
    "mutation($id: String!) {{\n\t\tupdateExtension(input: {{id: $id, patch: {{{}: true}}}}) {{ extension {{ pkgName "
    "}} }}\n\t}}";
constexpr std::string_view kDisableAutoOpenBrowser =
    "mutation($v: Boolean!) {\n\t\tsetSettings(input: {settings: {initialOpenInBrowserEnabled: $v}}) { "
    "clientMutationId }\n\t}";
constexpr std::string_view kDisableSystemTray =
    "mutation($v: Boolean!) {\n\t\tsetSettings(input: {settings: {systemTrayEnabled: $v}}) { clientMutationId }\n\t}";
constexpr std::string_view kEnsureKeiyoushiRepo =
    "mutation($url: String!) {\n\t\taddExtensionStore(input: {indexUrl: $url}) { extensionStore { name } }\n\t}";

// --- Decoding with the usual leniency: unknown members are ignored, absent or
// null members take their zero value, a member of the wrong type fails.

std::string_view kindName(const json::value& v) {
  // The three number kinds share one name, since JSON itself knows a single number type.
  switch (v.kind()) {
    case json::kind::string:
      return "string";
    case json::kind::int64:
    case json::kind::uint64:
    case json::kind::double_:
      return "number";
    case json::kind::bool_:
      return "bool";
    case json::kind::array:
      return "array";
    case json::kind::object:
      return "object";
    case json::kind::null:
      return "null";
  }
  return "value";
}

// The path tells where in the answer the mismatch sits: a string found as the id of a source list
// entry's manga reads "cannot decode string into data.fetchSourceManga.mangas.id of type int64".
Error typeError(const json::value& v, std::string_view path, std::string_view want) {
  return Errorf("json: cannot decode {} into {} of type {}", kindName(v), path, want);
}

// Absent and null both come back as a null pointer, which is what gives the readers below their
// zero values. The pointer leads into o, so it must not be used after o is changed or destroyed.
const json::value* member(const json::object& o, std::string_view key) {
  auto it = o.find(key);
  if (it == o.end() || it->value().is_null()) return nullptr;
  return &it->value();
}

Result<std::string> str(const json::object& o, std::string_view key, std::string_view path) {
  const auto* v = member(o, key);
  if (!v) return std::string();
  if (!v->is_string()) return typeError(*v, fmt::format("{}.{}", path, key), "string");
  return std::string(v->get_string());
}

Result<bool> boolean(const json::object& o, std::string_view key, std::string_view path) {
  const auto* v = member(o, key);
  if (!v) return false;
  if (!v->is_bool()) return typeError(*v, fmt::format("{}.{}", path, key), "bool");
  return v->get_bool();
}

// Accepts whole numbers only. Boost.JSON holds a number written with a fraction or exponent as a
// double, so 3.0 fails here just as 3.5 does. An unsigned value passes if it fits into int64_t; a
// larger one is a type error instead of wrapping to a negative number.
Result<int64_t> integer(const json::object& o, std::string_view key, std::string_view path) {
  const auto* v = member(o, key);
  if (!v) return int64_t{0};
  if (v->is_int64()) return v->get_int64();
  if (v->is_uint64() && v->get_uint64() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
    return static_cast<int64_t>(v->get_uint64());
  return typeError(*v, fmt::format("{}.{}", path, key), "int64");
}

Result<double> number(const json::object& o, std::string_view key, std::string_view path) {
  const auto* v = member(o, key);
  if (!v) return 0.0;
  // Converts from any of the three number kinds, so a chapter number may arrive as 12 or as 12.5.
  if (v->is_number()) return v->to_number<double>();
  return typeError(*v, fmt::format("{}.{}", path, key), "float64");
}

// An absent or null object reads as an empty one.
Result<const json::object*> object(const json::object& o, std::string_view key, std::string_view path) {
  // Static, because its address is returned and must stay valid after the call. Callers can then
  // read members of a missing object without a null check and get zero values. Otherwise the
  // pointer leads into o and lives only as long as o does.
  static const json::object empty;
  const auto* v = member(o, key);
  if (!v) return &empty;
  if (!v->is_object()) return typeError(*v, fmt::format("{}.{}", path, key), "object");
  return &v->get_object();
}

Result<const json::array*> array(const json::object& o, std::string_view key, std::string_view path) {
  static const json::array empty;
  const auto* v = member(o, key);
  if (!v) return &empty;
  if (!v->is_array()) return typeError(*v, fmt::format("{}.{}", path, key), "array");
  return &v->get_array();
}

// A null entry reads as an empty object, so it still yields an item with zero values and the items
// keep their positions. Only the error text uses the index, as in "errors[2]".
Result<const json::object*> element(const json::value& v, std::string_view path, size_t i) {
  static const json::object empty;
  if (v.is_null()) return &empty;
  if (!v.is_object()) return typeError(v, fmt::format("{}[{}]", path, i), "object");
  return &v.get_object();
}

Result<std::vector<std::string>> stringList(const json::object& o, std::string_view key, std::string_view path) {
  const auto* list = TRY(array(o, key, path));
  std::vector<std::string> out;
  out.reserve(list->size());
  for (size_t i = 0; i < list->size(); ++i) {
    const auto& v = (*list)[i];
    if (v.is_null()) {
      // A null entry becomes an empty string instead of being skipped, so ["a", null, "b"] keeps
      // "b" at index 2.
      out.emplace_back();
    } else if (v.is_string()) {
      out.emplace_back(v.get_string());
    } else {
      return typeError(v, fmt::format("{}.{}[{}]", path, key, i), "string");
    }
  }
  return out;
}

// Shared by the list answers and the single series. The list messages do not ask for genre, so it
// comes out empty there; kMangaByID does request it. A member of the wrong type fails the whole
// series, whereas a missing one does not.
Result<SuwayomiManga> decodeManga(const json::object& o, std::string_view path) {
  SuwayomiManga m;
  m.id = TRY(integer(o, "id", path));
  m.title = TRY(str(o, "title", path));
  m.author = TRY(str(o, "author", path));
  m.artist = TRY(str(o, "artist", path));
  m.description = TRY(str(o, "description", path));
  m.status = TRY(str(o, "status", path));
  m.thumbnail_url = TRY(str(o, "thumbnailUrl", path));
  m.url = TRY(str(o, "url", path));
  m.source_id = TRY(str(o, "sourceId", path));
  m.genre = TRY(stringList(o, "genre", path));
  return m;
}

// One undecodable entry fails the whole page; entries are not dropped one by one. When
// fetchSourceManga itself is absent, the result is an empty page with has_next_page false.
Result<SuwayomiMangaPage> decodeMangaPage(const json::object& data) {
  const auto* fetched = TRY(object(data, "fetchSourceManga", "data"));
  SuwayomiMangaPage page;
  page.has_next_page = TRY(boolean(*fetched, "hasNextPage", "data.fetchSourceManga"));
  const auto* mangas = TRY(array(*fetched, "mangas", "data.fetchSourceManga"));
  page.mangas.reserve(mangas->size());
  for (size_t i = 0; i < mangas->size(); ++i) {
    const auto* o = TRY(element((*mangas)[i], "data.fetchSourceManga.mangas", i));
    page.mangas.push_back(TRY(decodeManga(*o, "data.fetchSourceManga.mangas")));
  }
  return page;
}

using Vars = std::vector<std::pair<std::string_view, json::value>>;

}  // namespace

// One GraphQL exchange: the message and its variables out, the data member back.
struct SuwayomiClient::Exchange {
  // Runs in fixed stages: build the body, collect the answer under a size limit, parse it, look
  // for GraphQL errors, and only then hand over data. Being nested in SuwayomiClient, it may use
  // the client's private members. The text is copied into the body, so the view need only last for
  // the call.
  static Result<json::object> Run(const SuwayomiClient& c, const util::Context& ctx, std::string_view text, Vars vars,
                                  std::chrono::milliseconds timeout = kTimeout) {
    json::object body;
    body["query"] = text;
    if (vars.empty()) {
      // Without variables the member is still sent, as null rather than as an empty object.
      body["variables"] = nullptr;
    } else {
      // The JSON object keeps insertion order, so sorting makes the body independent of the order
      // in which callers add variables: source, q, page goes out as page, q, source.
      std::sort(vars.begin(), vars.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
      json::object v;
      for (auto& [k, val] : vars) v[k] = std::move(val);
      body["variables"] = std::move(v);
    }
    httpclient::Request req;
    req.method = "POST";
    req.url = c.base_url_ + "/api/graphql";
    req.headers = {{"Content-Type", "application/json"}};
    req.body = json::serialize(body);
    req.timeout = timeout;

    std::string answer;
    // Remembers that collect stopped the transfer, so that this case gets its own message below.
    bool tooLarge = false;
    auto collect = [&](std::string_view chunk) -> Result<void> {
      // Tested before appending, so the buffer never grows beyond the limit; an answer of exactly
      // kMaxSuwayomiAnswer bytes is still accepted.
      if (answer.size() + chunk.size() > kMaxSuwayomiAnswer) {
        tooLarge = true;
        return Errorf("answer larger than {} bytes", kMaxSuwayomiAnswer);
      }
      answer.append(chunk);
      return {};
    };
    auto resp = c.http_->Stream(ctx, req, nullptr, collect);
    // Comes before the check of resp, so the size message is reported whatever Stream itself
    // returns for the interrupted transfer. The shift by 20 turns bytes into MiB.
    if (tooLarge) {
      return Errorf("suwayomi response decode failed: answer larger than {} MiB", kMaxSuwayomiAnswer >> 20);
    }
    if (!resp) return Wrap(resp.error(), "suwayomi request failed");

    // The status code is not looked at: whatever came back is decoded.
    boost::system::error_code ec;
    // This overload reports malformed text through ec instead of throwing. An empty answer fails
    // here too, as it holds no JSON value.
    json::value parsed = json::parse(answer, ec);
    if (ec) return Errorf("suwayomi response decode failed: {}", ec.message());
    if (!parsed.is_object()) {
      return Errorf("suwayomi response decode failed: {}", typeError(parsed, "the answer", "object").message);
    }
    const auto& envelope = parsed.get_object();
    std::vector<std::string> messages;
    // An absent, null or empty errors list counts as success. The list is read before data,
    // because a GraphQL answer may carry both.
    if (const auto* errs = member(envelope, "errors")) {
      if (!errs->is_array()) {
        return Errorf("suwayomi response decode failed: {}", typeError(*errs, "errors", "array").message);
      }
      for (size_t i = 0; i < errs->get_array().size(); ++i) {
        auto o = element(errs->get_array()[i], "errors", i);
        // Checked by hand instead of with TRY, so that the error gets the decode prefix.
        if (!o) return Errorf("suwayomi response decode failed: {}", o.error().message);
        auto m = str(**o, "message", fmt::format("errors[{}]", i));
        if (!m) return Errorf("suwayomi response decode failed: {}", m.error().message);
        // An entry without a message adds an empty string. It still makes the list non-empty, so
        // the call fails even when the server gives no reason.
        messages.push_back(std::move(*m));
      }
    }
    // One error is enough to fail the call, and partial data sent with it is discarded. Two errors
    // "a" and "b" are reported as "a; b".
    if (!messages.empty()) return Errorf("suwayomi graphql error: {}", fmt::join(messages, "; "));
    const auto* data = member(envelope, "data");
    // Missing data is not an error at this point: the callers' readers see an empty object and
    // give back zero values or empty lists.
    if (!data) return json::object();
    if (!data->is_object()) return typeError(*data, "data", "object");
    // Returned by value, since parsed is destroyed when this function ends. Callers keep the
    // object in a local variable while they use pointers into it.
    return data->get_object();
  }
};

// Every trailing slash is removed, because the endpoint path and the results of AbsoluteURL are
// appended with a slash of their own.
SuwayomiClient::SuwayomiClient(std::string baseURL, std::shared_ptr<const httpclient::Client> http)
    : base_url_(std::move(baseURL)), http_(std::move(http)) {
  while (!base_url_.empty() && base_url_.back() == '/') base_url_.pop_back();
}

// Both "icon.png" and "/icon.png" end up as the base address followed by "/icon.png", and full
// http or https addresses pass unchanged. An empty path stays empty, so a missing icon does not
// turn into a link to the server itself.
std::string SuwayomiClient::AbsoluteURL(const std::string& path) const {
  if (path.empty()) return "";
  if (path.starts_with("http://") || path.starts_with("https://")) return path;
  return base_url_ + (path.front() == '/' ? "" : "/") + path;
}

// Succeeds when the server gives a decodable GraphQL answer without errors. A missing version is
// returned as an empty string, so callers should test the result for an error rather than the text
// for content.
Result<std::string> SuwayomiClient::Ping(const util::Context& ctx) const {
  auto data = TRY(Exchange::Run(*this, ctx, kPing, {}));
  const auto* about = TRY(object(data, "aboutServer", "data"));
  return str(*about, "version", "data.aboutServer");
}

Result<std::vector<SuwayomiSource>> SuwayomiClient::ListSources(const util::Context& ctx) const {
  auto data = TRY(Exchange::Run(*this, ctx, kListSources, {}));
  const auto* sources = TRY(object(data, "sources", "data"));
  const auto* nodes = TRY(array(*sources, "nodes", "data.sources"));
  std::vector<SuwayomiSource> out;
  for (size_t i = 0; i < nodes->size(); ++i) {
    const auto* n = TRY(element((*nodes)[i], "data.sources.nodes", i));
    SuwayomiSource s;
    s.id = TRY(str(*n, "id", "data.sources.nodes"));
    s.name = TRY(str(*n, "name", "data.sources.nodes"));
    s.lang = TRY(str(*n, "lang", "data.sources.nodes"));
    // A source without extension data reads as an empty object, which leaves content_warning empty
    // and is_nsfw false.
    const auto* ext = TRY(object(*n, "extension", "data.sources.nodes"));
    s.content_warning = TRY(str(*ext, "contentWarning", "data.sources.nodes.extension"));
    // Only the exact text "NSFW" sets the flag; "MIXED" leaves it false, but remains visible in
    // content_warning.
    s.is_nsfw = s.content_warning == "NSFW";
    // Skipped only after its members have been decoded, so a wrong type in this entry still fails
    // the whole list.
    if (s.id == "0") continue;  // Suwayomi's own local source
    out.push_back(std::move(s));
  }
  return out;
}

Result<SuwayomiMangaPage> SuwayomiClient::SearchManga(const util::Context& ctx, const std::string& sourceID,
                                                      const std::string& query, int page) const {
  Vars vars;
  vars.emplace_back("source", json::string(sourceID));
  vars.emplace_back("q", json::string(query));
  // Callers count pages from 0 while the message counts from 1: page 0 is sent as 1. The popular
  // and latest lists shift the number in the same way.
  vars.emplace_back("page", page + 1);
  auto data = TRY(Exchange::Run(*this, ctx, kSearchManga, std::move(vars)));
  return decodeMangaPage(data);
}

// Same exchange as SearchManga, but without a query variable, since its message does not declare
// one.
Result<SuwayomiMangaPage> SuwayomiClient::PopularManga(const util::Context& ctx, const std::string& sourceID,
                                                       int page) const {
  Vars vars;
  vars.emplace_back("source", json::string(sourceID));
  vars.emplace_back("page", page + 1);
  auto data = TRY(Exchange::Run(*this, ctx, kPopularManga, std::move(vars)));
  return decodeMangaPage(data);
}

// Differs from PopularManga only in the message, which asks for the type LATEST.
Result<SuwayomiMangaPage> SuwayomiClient::LatestManga(const util::Context& ctx, const std::string& sourceID,
                                                      int page) const {
  Vars vars;
  vars.emplace_back("source", json::string(sourceID));
  vars.emplace_back("page", page + 1);
  auto data = TRY(Exchange::Run(*this, ctx, kLatestManga, std::move(vars)));
  return decodeMangaPage(data);
}

// The message sets fetchManga and turns fetchChapters off, so chapters need a call of their own.
// If the answer holds no manga, the result is a SuwayomiManga with id 0 and empty texts, not an
// error.
Result<SuwayomiManga> SuwayomiClient::MangaByID(const util::Context& ctx, int64_t id) const {
  Vars vars;
  vars.emplace_back("id", id);
  auto data = TRY(Exchange::Run(*this, ctx, kMangaByID, std::move(vars)));
  const auto* fetched = TRY(object(data, "fetchMangaAndChapters", "data"));
  const auto* manga = TRY(object(*fetched, "manga", "data.fetchMangaAndChapters"));
  return decodeManga(*manga, "data.fetchMangaAndChapters.manga");
}

// The counterpart of MangaByID: the same GraphQL field with the two flags swapped. Chapters keep
// the order in which the server lists them.
Result<std::vector<SuwayomiChapter>> SuwayomiClient::ChaptersByMangaID(const util::Context& ctx, int64_t id) const {
  Vars vars;
  vars.emplace_back("id", id);
  auto data = TRY(Exchange::Run(*this, ctx, kChaptersByMangaID, std::move(vars)));
  const auto* fetched = TRY(object(data, "fetchMangaAndChapters", "data"));
  const auto* chapters = TRY(array(*fetched, "chapters", "data.fetchMangaAndChapters"));
  constexpr std::string_view path = "data.fetchMangaAndChapters.chapters";
  std::vector<SuwayomiChapter> out;
  out.reserve(chapters->size());
  for (size_t i = 0; i < chapters->size(); ++i) {
    const auto* o = TRY(element((*chapters)[i], path, i));
    SuwayomiChapter c;
    c.id = TRY(integer(*o, "id", path));
    c.name = TRY(str(*o, "name", path));
    c.chapter_number = TRY(number(*o, "chapterNumber", path));
    c.scanlator = TRY(str(*o, "scanlator", path));
    c.url = TRY(str(*o, "url", path));
    c.manga_id = TRY(integer(*o, "mangaId", path));
    // Read as a string, so an uploadDate sent as a JSON number would fail the whole chapter list.
    c.upload_date = TRY(str(*o, "uploadDate", path));
    out.push_back(std::move(c));
  }
  return out;
}

// Takes the chapter's own id, not that of the series. The paths are returned as the server sent
// them, without AbsoluteURL, so a caller that needs full addresses has to apply it.
Result<std::vector<std::string>> SuwayomiClient::ChapterPages(const util::Context& ctx, int64_t chapterID) const {
  Vars vars;
  vars.emplace_back("id", chapterID);
  auto data = TRY(Exchange::Run(*this, ctx, kChapterPages, std::move(vars)));
  const auto* fetched = TRY(object(data, "fetchChapterPages", "data"));
  return stringList(*fetched, "pages", "data.fetchChapterPages");
}

Result<size_t> SuwayomiClient::FetchExtensions(const util::Context& ctx) const {
  // Uses kCatalogueTimeout in place of the default limit of the other calls.
  auto data = TRY(Exchange::Run(*this, ctx, kFetchExtensions, {}, kCatalogueTimeout));
  const auto* fetched = TRY(object(data, "fetchExtensions", "data"));
  const auto* list = TRY(array(*fetched, "extensions", "data.fetchExtensions"));
  // Only the number of entries is given back; their details come from Extensions, which sends a
  // separate query.
  return list->size();
}

Result<std::vector<SuwayomiExtension>> SuwayomiClient::Extensions(const util::Context& ctx) const {
  auto data = TRY(Exchange::Run(*this, ctx, kExtensions, {}));
  const auto* extensions = TRY(object(data, "extensions", "data"));
  const auto* nodes = TRY(array(*extensions, "nodes", "data.extensions"));
  constexpr std::string_view path = "data.extensions.nodes";
  std::vector<SuwayomiExtension> out;
  out.reserve(nodes->size());
  for (size_t i = 0; i < nodes->size(); ++i) {
    const auto* n = TRY(element((*nodes)[i], path, i));
    SuwayomiExtension e;
    e.pkg_name = TRY(str(*n, "pkgName", path));
    e.name = TRY(str(*n, "name", path));
    e.lang = TRY(str(*n, "lang", path));
    e.version_name = TRY(str(*n, "versionName", path));
    // The icon is made absolute here, so callers need not know the server's address. A missing
    // icon stays empty.
    e.icon_url = AbsoluteURL(TRY(str(*n, "iconUrl", path)));
    e.is_nsfw = TRY(str(*n, "contentWarning", path)) == "NSFW";
    e.is_installed = TRY(boolean(*n, "isInstalled", path));
    e.is_obsolete = TRY(boolean(*n, "isObsolete", path));
    e.has_update = TRY(boolean(*n, "hasUpdate", path));
    out.push_back(std::move(e));
  }
  return out;
}

Result<void> SuwayomiClient::InstallExtension(const util::Context& ctx, const std::string& pkgName) const {
  Vars vars;
  vars.emplace_back("id", json::string(pkgName));
  // Run takes a view of the message; the temporary string made by fmt::format lives until the call
  // has returned. Success means the answer carried no GraphQL error, as the returned pkgName is
  // not compared with the one sent.
  TRY(Exchange::Run(*this, ctx, fmt::format(fmt::runtime(kUpdateExtension), "install"), std::move(vars)));
  return {};
}

// Same message as InstallExtension with "uninstall" as the patch member; the data in the answer is
// likewise ignored.
Result<void> SuwayomiClient::UninstallExtension(const util::Context& ctx, const std::string& pkgName) const {
  Vars vars;
  vars.emplace_back("id", json::string(pkgName));
  TRY(Exchange::Run(*this, ctx, fmt::format(fmt::runtime(kUpdateExtension), "uninstall"), std::move(vars)));
  return {};
}

Result<void> SuwayomiClient::DisableAutoOpenBrowser(const util::Context& ctx) const {
  Vars vars;
  // The setting's name is fixed in the message and only its value travels as a variable; false
  // switches it off.
  vars.emplace_back("v", false);
  TRY(Exchange::Run(*this, ctx, kDisableAutoOpenBrowser, std::move(vars)));
  return {};
}

// Sent as its own mutation, so it can succeed or fail independently of DisableAutoOpenBrowser.
Result<void> SuwayomiClient::DisableSystemTray(const util::Context& ctx) const {
  Vars vars;
  vars.emplace_back("v", false);
  TRY(Exchange::Run(*this, ctx, kDisableSystemTray, std::move(vars)));
  return {};
}

// No check for an existing store comes first: each call sends the add message with
// kKeiyoushiIndexURL, and a GraphQL error in the answer is returned to the caller.
Result<void> SuwayomiClient::EnsureKeiyoushiRepo(const util::Context& ctx) const {
  Vars vars;
  vars.emplace_back("url", json::string(kKeiyoushiIndexURL));
  TRY(Exchange::Run(*this, ctx, kEnsureKeiyoushiRepo, std::move(vars)));
  return {};
}

}  // namespace korvel::source
