/*
 * Assembles the HTTP side of the application: shared middlewares, the API route table and the
 * handler for the web reader's files. Client address, exception recovery, JSON compression and
 * security headers cover the whole router; error shaping and the same-origin check are added under
 * /api/v1, and a session check on nearly all routes there. Handlers may be null, and their routes
 * are then not registered. Paths that no route takes go to the web reader's handler, which answers
 * 404 under /api/ and the reader's page for other unknown names.
 */
#include "app/router.hpp"

#include <arpa/inet.h>

#include <cstdio>
#include <exception>
#include <map>
#include <vector>

#include "api/handlers/auth_handler.hpp"
#include "api/handlers/backup_handler.hpp"
#include "api/handlers/diagnostic_handler.hpp"
#include "api/handlers/bookmark_handler.hpp"
#include "api/handlers/chapter_handler.hpp"
#include "api/handlers/cover_handler.hpp"
#include "api/handlers/device_handler.hpp"
#include "api/handlers/download_handler.hpp"
#include "api/handlers/events_handler.hpp"
#include "api/handlers/follow_handler.hpp"
#include "api/handlers/import_handler.hpp"
#include "api/handlers/integrity_handler.hpp"
#include "api/handlers/library_handler.hpp"
#include "api/handlers/readahead_handler.hpp"
#include "api/handlers/alias_handler.hpp"
#include "api/handlers/remote_access_handler.hpp"
#include "api/handlers/remote_cover_handler.hpp"
#include "api/handlers/source_handlers.hpp"
#include "api/handlers/suwayomi_handler.hpp"
#include "api/handlers/manga_handler.hpp"
#include "api/handlers/onboarding_handler.hpp"
#include "api/handlers/progress_handler.hpp"
#include "api/handlers/reader_settings_handler.hpp"
#include "api/handlers/stats_handler.hpp"
#include "api/handlers/storage_handler.hpp"
#include "api/handlers/update_handler.hpp"
#include "auth/guards.hpp"
#include "http/encoding.hpp"
#include "http/router.hpp"
#include "http/static.hpp"
#include "httpx/json.hpp"
#include "util/embedded.hpp"
#include "util/text.hpp"

// Generated from the built web reader by the embed step.
namespace korvel::web {
std::span<const korvel::util::EmbeddedFile> Files();
}

namespace korvel::app {

namespace {

// Origins of the web-font service the reader's style sheet may use.
constexpr std::string_view kFontStylesheetOrigin = "https://fonts.googleapis.com";
// The style sheet and the font files come from different origins, so the policy names one under
// style-src and the other under font-src.
constexpr std::string_view kFontFileOrigin = "https://fonts.gstatic.com";
// The rate-limit key of a proxied request that names no usable client address.
constexpr std::string_view kUnknownForwardedClient = "forwarded";
// Upload routes end after this long without a byte from the client.
constexpr std::chrono::seconds kUploadIdleLimit{30};

// Registers method + pattern to a member function of a handler; nothing when
// the handler is absent, so its paths fall through like unknown ones.
template <class H>
void on(http::Router r, std::string_view method, std::string_view pattern, const std::shared_ptr<H>& h,
        http::Response (H::*fn)(http::Request&), http::RouteOptions opts = {}) {
  if (!h) return;
  // The lambda holds its own shared_ptr, which keeps the handler alive for as long as the route
  // exists.
  r.Handle(
      method, pattern, [h, fn](http::Request& req) { return ((*h).*fn)(req); }, opts);
}

bool isIP(std::string_view s) {
  std::string str(s);
  unsigned char buf[16];
  return inet_pton(AF_INET, str.c_str(), buf) == 1 || inet_pton(AF_INET6, str.c_str(), buf) == 1;
}

// Host part of "ip:port" / "[v6]:port".
std::string_view hostOf(std::string_view addr) {
  // "[::1]:80" gives "::1". If the closing bracket is absent, the text comes back unchanged.
  if (!addr.empty() && addr.front() == '[') {
    auto end = addr.find(']');
    return end == std::string_view::npos ? addr : addr.substr(1, end - 1);
  }
  auto colon = addr.rfind(':');
  // A port is cut off only when there is exactly one colon. A bare IPv6 address such as "::1" has
  // several and must come back whole, or it would lose its last group.
  if (colon != std::string_view::npos && addr.find(':') == colon) return addr.substr(0, colon);
  return addr;
}

// Decides whether the peer is this computer, and with that whether RealClientAddress reads the
// forwarding headers at all. Text that is no numeric address, empty text included, gives false.
bool isLoopback(std::string_view addr) {
  std::string host(hostOf(addr));
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return b[0] == 127;
  if (inet_pton(AF_INET6, host.c_str(), b) == 1) {
    static const unsigned char kLoop[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(b, b + 16, kLoop)) return true;
    return std::equal(b, b + 12, kMapped) && b[12] == 127;
  }
  return false;
}

// Uses no handler and no storage, so a 200 says only that the server is answering requests.
http::Response healthz(http::Request&) {
  http::Response r(200);
  r.headers.Set("Content-Type", "application/json");
  r.body = "{\"status\":\"ok\"}\n";
  return r;
}

}  // namespace

// Replaces remote_addr with the client a proxy on this computer speaks for, and leaves peer_addr
// as it is. Other peers are passed over, since a device that connects directly could write what it
// likes into these headers. A loopback request without any of the headers keeps its address: it
// comes from this computer itself.
http::Middleware RealClientAddress() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& r) {
      if (isLoopback(r.peer_addr)) {
        // Only the entry the local proxy itself appended is its word: every
        // earlier entry, X-Real-IP and True-Client-IP came from the client,
        // which could name a fresh address per request and dodge the limits.
        bool forwarded = false;
        // Remembers that some forwarding header is present, even if no usable address is found in
        // it below.
        for (auto h : auth::ForwardingHeaders()) forwarded = forwarded || r.headers.Has(h);
        std::string_view last;
        // The header may occur on several lines. The loop keeps the last one, since proxies append
        // at the end.
        for (const auto& [k, v] : r.headers.All())
          if (util::EqualFold(k, "X-Forwarded-For")) last = v;
        // For "a, b" this leaves " b", and the trim below gives "b". Without a comma the whole
        // value is the entry.
        if (auto comma = last.rfind(','); comma != std::string_view::npos) last = last.substr(comma + 1);
        last = util::TrimSpace(last);
        // The quick tunnel's edge names the client in Cf-Connecting-Ip; it is
        // only read when no proxy appended an X-Forwarded-For entry, so a
        // client behind Tailscale Serve cannot choose its own key with it.
        if (last.empty()) last = util::TrimSpace(r.headers.Get("Cf-Connecting-Ip"));
        // Whatever is not a plain address is not used as a key. A malformed last entry does not
        // lead to Cf-Connecting-Ip either, because that header is read only when the entry is
        // empty.
        if (!last.empty() && isIP(last)) {
          r.remote_addr = std::string(last);
        } else if (forwarded) {
          // Proxied, but with no address we can take: such clients share one
          // budget of their own rather than this computer's.
          r.remote_addr = std::string(kUnknownForwardedClient);
        }
      }
      return next(r);
    };
  };
}

// Turns an exception from the inner handler into an empty 500 and writes the method, the path and
// the cause to stderr. It covers the call to next and nothing later: work that a response leaves
// for after the return runs outside this try.
http::Middleware Recoverer(std::shared_ptr<util::Logger> logger) {
  return [logger](http::Handler next) -> http::Handler {
    return [next = std::move(next), logger](http::Request& r) -> http::Response {
      try {
        return next(r);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "panic: %s %s: %s\n", r.method.c_str(), r.path.c_str(), e.what());
      } catch (...) {
        std::fprintf(stderr, "panic: %s %s: unknown exception\n", r.method.c_str(), r.path.c_str());
      }
      std::fflush(stderr);
      return http::Response(500);
    };
  };
}

// Gives 4xx answers without a JSON body the error form of the API, so clients have one shape to
// parse. A handler that already wrote a JSON error is recognised by its Content-Type and passes
// unchanged.
http::Middleware APIErrors() {
  return [](http::Handler next) -> http::Handler {
    return [next = std::move(next)](http::Request& r) -> http::Response {
      http::Response res = next(r);
      // The plain 404 of an unknown path or a missing file and the empty 405
      // keep their documented shape; a failed handler's empty 500 too.
      if (res.status < 400 || res.status == 404 || res.status == 405 || res.status >= 500) return res;
      // Such a response keeps its content outside the body string, and a replacement would drop
      // it.
      if (res.stream || res.file || res.static_body || res.shared_body) return res;
      auto type = res.headers.Get("Content-Type");
      // No type at all is treated like plain text. The prefix test also matches "text/plain;
      // charset=utf-8".
      if (!type.empty() && !type.starts_with("text/plain")) return res;
      auto e = http::HTTPStatusError(res.status);
      // A status for which no error code is known keeps its first answer.
      if (e.code.empty()) return res;
      http::Response out = httpx::WriteError(res.status, e.code, e.message);
      // Type and length describe the replaced body, so they stay behind. Add instead of Set keeps
      // headers that occur more than once.
      for (auto& [k, v] : res.headers.All())  // Allow, Content-Range, ...
        if (!util::EqualFold(k, "Content-Type") && !util::EqualFold(k, "Content-Length")) out.headers.Add(k, v);
      // This is a member of the response and not a header, so the loop above does not carry it
      // over.
      out.no_write_timeout = res.no_write_timeout;
      return out;
    };
  };
}

// The Suwayomi origin is allowed for images only; scripts and connections stay limited to the
// server's own origin. It is inserted as it stands, so it must be a bare origin: a space in it
// would begin another source, a semicolon another directive.
std::string ContentSecurityPolicy(std::string_view suwayomiOrigin) {
  return fmt::format(
      "default-src 'self'; img-src 'self' data: {}; style-src 'self' 'unsafe-inline' {}; font-src 'self' {}; "
      "script-src 'self'; connect-src 'self'; frame-ancestors 'none'; base-uri 'self'; form-action 'self'",
      suwayomiOrigin, kFontStylesheetOrigin, kFontFileOrigin);
}

http::Middleware SecurityHeaders(std::string suwayomiOrigin) {
  // The policy is built once and shared by all requests, so a different origin needs a new
  // middleware.
  auto csp = std::make_shared<const std::string>(ContentSecurityPolicy(suwayomiOrigin));
  return [csp](http::Handler next) -> http::Handler {
    return [next = std::move(next), csp](http::Request& r) {
      // Set before the handler runs, as defaults of whatever response is written.
      r.response_headers.Set("X-Content-Type-Options", "nosniff");
      r.response_headers.Set("Referrer-Policy", "no-referrer");
      // Says the same as frame-ancestors 'none' in the policy, for browsers that do not know that
      // directive.
      r.response_headers.Set("X-Frame-Options", "DENY");
      r.response_headers.Set("Content-Security-Policy", *csp);
      return next(r);
    };
  };
}

// Serves the embedded web reader from a table built once, in two passes: the files first, then
// their compressed copies attached to them. The table keeps pointers into files, so that data must
// outlive the returned handler.
http::Handler spaHandler(std::span<const util::EmbeddedFile> files) {
  // A file and the gzip and Brotli copies the build made of it ("x.js.gz",
  // "x.js.br"): each copy has its own ETag, and a copy is never served under
  // its own name.
  struct Variant {
    // Null when the build made no copy in this coding; the request path tests it before offering
    // the coding.
    const util::EmbeddedFile* file = nullptr;
    std::string etag;
  };
  struct Entry {
    const util::EmbeddedFile* file;
    std::string etag;
    Variant gzip, brotli;
  };
  auto table = std::make_shared<std::map<std::string, Entry, std::less<>>>();
  for (auto& f : files) {
    if (f.path.ends_with(".gz") || f.path.ends_with(".br")) {
      // Both suffixes have three characters: "app.js.gz" gives "app.js". The copy is skipped only
      // if that file exists, so a .gz or .br file without an original is kept as a file of its
      // own.
      auto base = f.path.substr(0, f.path.size() - 3);
      if (util::FindEmbedded(files, base)) continue;
    }
    // The entry stores the address of f, which is why the loop must go by reference: the address
    // of a loop copy would dangle.
    table->emplace(std::string(f.path), Entry{&f, http::ContentETag(f.data), {}, {}});
  }
  for (auto& [name, e] : *table) {
    auto tagged = [&](std::string_view suffix) {
      // "\"<hash>\"" -> "\"<hash>-gz\"": the same build, another representation.
      return e.etag.substr(0, e.etag.size() - 1) + std::string(suffix) + "\"";
    };
    if (auto gz = util::FindEmbedded(files, name + ".gz")) e.gzip = {gz, tagged("-gz")};
    if (auto br = util::FindEmbedded(files, name + ".br")) e.brotli = {br, tagged("-br")};
  }
  return [table](http::Request& r) -> http::Response {
    // Without this, an unknown API path would get the reader's page with a 200, and a client would
    // try to read HTML as JSON.
    if (r.path.starts_with("/api/")) return http::Response::Text(404, "404 page not found");
    std::string_view name = r.path;
    // Table names have no leading slash, so "/assets/x.js" is looked up as "assets/x.js".
    if (!name.empty() && name.front() == '/') name.remove_prefix(1);
    if (name.empty()) name = "index.html";
    http::Response base;
    // Names under assets/ may be cached for a year, 365 × 86400 = 31536000 seconds, without asking
    // again, so changed content there needs a new name. For the rest, no-cache makes the browser
    // check back before each reuse.
    base.headers.Set("Cache-Control", name.starts_with("assets/") ? "public, max-age=31536000, immutable" : "no-cache");
    auto it = table->find(name);
    if (it != table->end()) {
      // Tests the path, not name: for "/" name is index.html as well, and testing that would
      // redirect the page to itself without end.
      if (r.path.ends_with("/index.html")) {
        // The page lives at its folder's address.
        http::Response red(301);
        // A relative target stays in the same folder: "/index.html?a=1" leads to "./?a=1", which
        // the browser resolves to "/?a=1".
        std::string loc = "./";
        if (!r.raw_query.empty()) loc += "?" + r.raw_query;
        red.headers.Set("Location", loc);
        return red;
      }
    } else {
      // A name that is no file may be an address the page's own script handles, such as
      // "/mangas/5", so it gets index.html instead of a 404.
      it = table->find("index.html");
      if (it == table->end()) return http::Response::Text(404, "404 page not found");
    }
    const Entry& e = it->second;
    const util::EmbeddedFile& f = *e.file;
    // Vary is set even if the uncompressed file is sent in the end, because a cache must know that
    // the answer depends on Accept-Encoding.
    if (e.gzip.file || e.brotli.file) {
      http::VaryOnAcceptEncoding(base.headers);
      // Byte ranges are of the file itself: a Range request gets it uncompressed.
      if (!r.headers.Has("Range")) {
        // Only copies that exist are offered, so the variant chosen from this list has a file
        // behind it.
        std::vector<http::Coding> offered;
        if (e.brotli.file) offered.push_back(http::Coding::Brotli);
        if (e.gzip.file) offered.push_back(http::Coding::Gzip);
        offered.push_back(http::Coding::Identity);
        auto coding = http::NegotiateEncoding(r, offered);
        // An empty coding equals neither value, so v stays null and the uncompressed file below is
        // served.
        const Variant* v = coding == http::Coding::Brotli ? &e.brotli : coding == http::Coding::Gzip ? &e.gzip : nullptr;
        if (v) {
          base.headers.Set("Content-Encoding", http::CodingName(*coding));
          // The original's path goes with the copy's data and ETag, so the answer is that of
          // "x.js" and not of "x.js.br".
          return http::ServeContent(r, std::move(base), f.path, v->file->data, f.mtime, v->etag);
        }
      }
    }
    return http::ServeContent(r, std::move(base), f.path, f.data, f.mtime, e.etag);
  };
}

std::span<const util::EmbeddedFile> EmbeddedWebFiles() { return web::Files(); }

// Uses the web files built into the program; the overload below takes any set of files.
http::Routes NewRouter(std::shared_ptr<util::Logger> logger, std::string suwayomiOrigin, const api::Handlers& h) {
  return NewRouter(std::move(logger), std::move(suwayomiOrigin), h, EmbeddedWebFiles());
}

// Builds the complete route table in one go. Handlers are tested for null here and their pointers
// copied, so one that is put into h afterwards is not picked up.
http::Routes NewRouter(std::shared_ptr<util::Logger> logger, std::string suwayomiOrigin, const api::Handlers& h,
                       std::span<const util::EmbeddedFile> webFiles) {
  if (!logger) logger = util::Logger::Discard();
  // Without index.html there is no page to fall back on, so the web reader is left out at the end
  // while the API is served as usual.
  const bool webOK = util::FindEmbedded(webFiles, "index.html") != nullptr;
  if (!webOK)
    logger->Error("frontend_embed_failed", {{"error", "open dist: index.html is not among the embedded web files"}});

  http::Router r;
  // The pairing limiter further down counts by client address, which must be settled by then.
  r.Use(RealClientAddress());
  r.Use(Recoverer(logger));
  r.Use(http::CompressJSON());
  r.Use(SecurityHeaders(suwayomiOrigin));

  // Registered outside /api/v1, so it needs no session and its answers are not reshaped by
  // APIErrors.
  r.Get("/healthz", healthz, http::Quick());

  r.Route("/api/v1", [&](http::Router& api) {
    // Both middlewares here cover the public routes as well as those behind the session check.
    api.Use(APIErrors());
    api.Use(auth::RequireSameOrigin());

    // Public: pairing and the two status reads.
    if (h.PairingRateLimiter)
      on(api.With(auth::RateLimitPairing(h.PairingRateLimiter)), "POST", "/auth/pair", h.Auth,
         &handlers::AuthHandler::Pair);
    // Pairing above is registered only with a rate limiter: without one it is not served at all.
    // With() ties the limiter to that single route, so these two reads do not use up its budget.
    on(api, "GET", "/auth/pairing-status", h.Auth, &handlers::AuthHandler::PairingStatus);
    on(api, "GET", "/auth/state", h.Auth, &handlers::AuthHandler::State);

    // Everything else needs a session; without a session manager none of it is served.
    if (!h.Session) return;
    api.Group([&](http::Router& s) {
      // Applies to the routes registered through s. A route added to api instead would be served
      // without a session.
      s.Use(auth::RequireSession(h.Session));
      using namespace handlers;
      on(s, "POST", "/auth/logout", h.Auth, &AuthHandler::Logout);
      on(s, "GET", "/auth/me", h.Auth, &AuthHandler::Me);
      on(s, "POST", "/auth/pairing-code", h.Auth, &AuthHandler::PairingCode);
      on(s, "GET", "/devices", h.Device, &DeviceHandler::List);
      on(s, "DELETE", "/devices/{id}", h.Device, &DeviceHandler::Revoke);
      on(s, "GET", "/mangas", h.Manga, &MangaHandler::List);
      on(s, "GET", "/mangas/{id}", h.Manga, &MangaHandler::Get);
      {
        // Series editing, when the series can be changed at all.
        const auto edit = h.Manga && h.Manga->Edits() ? h.Manga : nullptr;
        // When series cannot be edited, edit is null and on() skips this whole block, the read of
        // /categories included; listing and reading series remain.
        on(s, "PUT", "/mangas/{id}/metadata", edit, &MangaHandler::SetManualMetadata);
        on(s, "POST", "/mangas/{id}/metadata/from-source", edit, &MangaHandler::MetadataFromSource);
        on(s, "POST", "/mangas/{id}/refresh-metadata", edit, &MangaHandler::RefreshMetadata);
        on(s, "PUT", "/mangas/{id}/cover", edit, &MangaHandler::SetCover);
        on(s, "POST", "/mangas/{id}/favorite", edit, &MangaHandler::AddFavorite);
        on(s, "DELETE", "/mangas/{id}/favorite", edit, &MangaHandler::RemoveFavorite);
        on(s, "POST", "/mangas/{id}/archive", edit, &MangaHandler::Archive);
        on(s, "DELETE", "/mangas/{id}/archive", edit, &MangaHandler::Unarchive);
        on(s, "GET", "/categories", edit, &MangaHandler::ListCategories);
        on(s, "PUT", "/mangas/{id}/categories", edit, &MangaHandler::SetCategories);
        on(s, "DELETE", "/mangas/{id}", edit, &MangaHandler::Delete);
        on(s, "PUT", "/library/sort", edit, &MangaHandler::SetLibrarySort);
      }
      on(s, "GET", "/history", h.Progress, &ProgressHandler::History);
      on(s, "GET", "/onboarding", h.Onboarding, &OnboardingHandler::Get);
      on(s, "GET", "/mangas/{id}/bookmarks", h.Bookmark, &BookmarkHandler::List);
      on(s, "POST", "/bookmarks", h.Bookmark, &BookmarkHandler::Create);
      on(s, "DELETE", "/bookmarks/{id}", h.Bookmark, &BookmarkHandler::Delete);
      on(s, "GET", "/covers/{id}", h.Cover, &CoverHandler::Get);
      // A scan of a large library may outlast the write limit before its answer.
      on(s, "POST", "/library/rescan", h.Library, &LibraryHandler::Rescan, http::NoWriteTimeout());
      on(s, "GET", "/library/settings", h.Library, &LibraryHandler::GetSettings);
      on(s, "PUT", "/library/settings", h.Library, &LibraryHandler::UpdateSettings);
      on(s, "POST", "/library/browse-folder", h.Library, &LibraryHandler::BrowseFolder, http::NoWriteTimeout());
      on(s, "POST", "/library/open-folder", h.Library, &LibraryHandler::OpenFolder);
      on(s, "GET", "/chapters/{id}/pages", h.Chapter, &ChapterHandler::Pages);
      // The read mark belongs to the progress handler, so this route exists even when the chapter
      // handler is null.
      on(s, "POST", "/chapters/{id}/read", h.Progress, &ProgressHandler::SetChapterRead);
      on(s, "DELETE", "/chapters/{id}", h.Chapter, &ChapterHandler::Delete);
      on(s, "GET", "/pages/{id}/image", h.Chapter, &ChapterHandler::PageImage, http::Quick());
      on(s, "GET", "/progress/{manga_id}", h.Progress, &ProgressHandler::Get);
      on(s, "POST", "/progress", h.Progress, &ProgressHandler::Upsert);
      on(s, "POST", "/mangas/{id}/progress/position", h.Progress, &ProgressHandler::SetPosition);
      on(s, "GET", "/reader-settings/defaults", h.ReaderSettings, &ReaderSettingsHandler::GetDefaults);
      on(s, "PUT", "/reader-settings/defaults", h.ReaderSettings, &ReaderSettingsHandler::UpdateDefaults);
      on(s, "GET", "/mangas/{id}/reader-settings", h.ReaderSettings, &ReaderSettingsHandler::Get);
      on(s, "PUT", "/mangas/{id}/reader-settings", h.ReaderSettings, &ReaderSettingsHandler::Update);
      on(s, "GET", "/stats", h.Stats, &StatsHandler::Get);
      on(s, "GET", "/storage", h.Storage, &StorageHandler::Get);
      on(s, "PUT", "/storage", h.Storage, &StorageHandler::Update);
      on(s, "GET", "/downloads", h.Download, &DownloadHandler::List);
      on(s, "POST", "/downloads", h.Download, &DownloadHandler::Create);
      on(s, "POST", "/downloads/batch", h.Download, &DownloadHandler::CreateBatch);
      on(s, "DELETE", "/downloads/history", h.Download, &DownloadHandler::ClearHistory);
      on(s, "POST", "/downloads/{id}/retry", h.Download, &DownloadHandler::Retry);
      on(s, "POST", "/downloads/{id}/cancel", h.Download, &DownloadHandler::Cancel);
      on(s, "GET", "/events", h.Events, &EventsHandler::Stream);
      // Remote sources.
      on(s, "GET", "/search", h.Search, &SearchHandler::Search);
      on(s, "GET", "/sources", h.Search, &SearchHandler::Providers);
      on(s, "POST", "/sources/{id}/wake", h.Search, &SearchHandler::WakeSource);
      on(s, "GET", "/sources/{id}/browse", h.Browse, &BrowseHandler::Browse);
      on(s, "GET", "/sources/order", h.Search, &SearchHandler::SourceOrder);
      on(s, "PUT", "/sources/order", h.Search, &SearchHandler::UpdateSourceOrder);
      on(s, "GET", "/sources/hidden", h.Search, &SearchHandler::HiddenSources);
      on(s, "PUT", "/sources/hidden", h.Search, &SearchHandler::UpdateHiddenSources);
      on(s, "GET", "/sources/state", h.SourceState, &SourceStateHandler::List);
      on(s, "GET", "/discover/popular", h.Discover, &DiscoverHandler::Popular);
      on(s, "GET", "/remote/manga", h.Remote, &RemoteHandler::MangaDetail);
      on(s, "GET", "/remote/cover", h.RemoteCover, &RemoteCoverHandler::Get);
      on(s, "GET", "/suwayomi/status", h.Suwayomi, &SuwayomiHandler::Status);
      on(s, "GET", "/suwayomi/extensions", h.Suwayomi, &SuwayomiHandler::Extensions);
      on(s, "POST", "/suwayomi/extensions/{pkgName}/install", h.Suwayomi, &SuwayomiHandler::InstallExtension);
      on(s, "POST", "/suwayomi/extensions/{pkgName}/uninstall", h.Suwayomi, &SuwayomiHandler::UninstallExtension);
      on(s, "GET", "/suwayomi/settings", h.Suwayomi, &SuwayomiHandler::GetSettings);
      // Library tools. An upload may take minutes on a slow link: it only has
      // to keep its bytes coming. Extraction and the rescan after it may
      // outlast the write limit before their answer.
      on(s, "POST", "/import", h.Import, &ImportHandler::Inspect,
         http::Upload(ImportHandler::kUploadLimit, kUploadIdleLimit));
      on(s, "POST", "/import/scan-library", h.Import, &ImportHandler::ScanLibrary, http::NoWriteTimeout());
      on(s, "POST", "/import/{id}/confirm", h.Import, &ImportHandler::Confirm, http::NoWriteTimeout());
      on(s, "DELETE", "/import/{id}", h.Import, &ImportHandler::Cancel);
      on(s, "GET", "/integrity", h.Integrity, &IntegrityHandler::Get);
      on(s, "POST", "/integrity/check", h.Integrity, &IntegrityHandler::Check);
      on(s, "PUT", "/suwayomi/settings", h.Suwayomi, &SuwayomiHandler::UpdateSettings);
      // Follows and relay.
      on(s, "GET", "/follows", h.Follow, &FollowHandler::List);
      on(s, "POST", "/follows/seen", h.Follow, &FollowHandler::MarkAllSeen);
      on(s, "POST", "/follows/check", h.Follow, &FollowHandler::Check, http::NoWriteTimeout());
      on(s, "POST", "/follows/{id}/seen", h.Follow, &FollowHandler::MarkSeen);
      on(s, "POST", "/mangas/{id}/follow", h.Follow, &FollowHandler::Follow);
      on(s, "DELETE", "/mangas/{id}/follow", h.Follow, &FollowHandler::Unfollow);
      // Follows and relay have separate handlers, so either can be absent without the other.
      on(s, "POST", "/mangas/{id}/relay", h.Relay, &RelayHandler::Relay);
      // Remote access: what the remote-access page shows, and the Tailscale app.
      on(s, "GET", "/remote-access/status", h.RemoteAccess, &RemoteAccessHandler::Status);
      on(s, "POST", "/remote-access/launch", h.RemoteAccess, &RemoteAccessHandler::Launch);
      on(s, "GET", "/remote/alias", h.Alias, &AliasHandler::Get);
      on(s, "PUT", "/remote/alias", h.Alias, &AliasHandler::Update);
      on(s, "GET", "/readahead", h.Readahead, &ReadaheadHandler::Get);
      on(s, "PUT", "/readahead", h.Readahead, &ReadaheadHandler::Update);
      on(s, "POST", "/mangas/{id}/readahead", h.Readahead, &ReadaheadHandler::Trigger);
      // Maintenance: backup, restore, diagnostic report.
      on(s, "GET", "/backup", h.Backup, &BackupHandler::Get, http::NoWriteTimeout());
      {
        // A backup of years of reading over Wi-Fi: bound by idleness, not by a whole-request limit.
        auto upload = http::Upload(RestoreHandler::kUploadLimit, kUploadIdleLimit);
        // Added by hand to what http::Upload sets, unlike for /import, so that the write limit
        // does not cut off a long restore upload.
        upload.no_write_timeout = true;
        on(s, "POST", "/restore", h.Restore, &RestoreHandler::Upload, upload);
      }
      on(s, "GET", "/restore/status", h.Restore, &RestoreHandler::Status);
      on(s, "POST", "/restore/{id}/confirm", h.Restore, &RestoreHandler::Confirm);
      on(s, "DELETE", "/restore/{id}", h.Restore, &RestoreHandler::Cancel);
      on(s, "GET", "/diagnostic", h.Diagnostic, &DiagnosticHandler::Get);
      // Self-update: a check and an installation both wait on the maker's server.
      on(s, "GET", "/update/status", h.Update, &UpdateHandler::Status);
      on(s, "POST", "/update/check", h.Update, &UpdateHandler::Check, http::NoWriteTimeout());
      on(s, "POST", "/update/install", h.Update, &UpdateHandler::Install, http::NoWriteTimeout());
    });
  });

  // The fallback also receives API paths whose handler was null, and spaHandler answers those with
  // its plain 404.
  if (webOK) r.NotFound(spaHandler(webFiles));
  return r.Build();
}

}  // namespace korvel::app
