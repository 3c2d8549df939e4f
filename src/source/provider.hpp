#pragma once
// The provider model: every catalogue the server reads series, chapters or
// pages from (the local library, each remote source, the test source) behind
// one interface, plus optional capabilities discovered at run time.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "util/clock.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::source {

struct Capabilities {
  bool search = false;
  bool latest = false;
  bool popular = false;
  bool filters = false;
  bool authentication = false;
};

// Which provider to ask (provider_id, source_id) and what (remote_id).
// Providers only read remote_id.
struct MangaRef {
  std::string provider_id;
  std::string source_id;  // the remote catalogue's own id; empty for local and mock
  std::string remote_id;
};
using ChapterRef = MangaRef;

// Publication status: ongoing, completed, cancelled, hiatus, unknown (the
// local provider passes the library's own text through).
using MangaStatus = std::string;

struct RemoteManga {
  std::string provider_id;
  std::string source_id;
  std::string remote_id;
  std::string title;
  std::vector<std::string> alternative_titles;
  std::string description;
  std::string author;
  std::string artist;
  MangaStatus status;
  std::string cover_url;  // absolute, or server-relative for the local library
  std::vector<std::string> genres;
  std::string url;
};

struct RemoteChapter {
  std::string provider_id;
  std::string source_id;
  std::string remote_id;
  std::string manga_remote_id;
  std::string name;
  std::optional<double> chapter_number;
  std::optional<double> volume_number;
  std::string scanlator;
  std::optional<util::TimePoint> published_at;
  std::string url;  // as the source gives it
};

struct RemotePage {
  int index = 0;
  std::string image_url;
  std::map<std::string, std::string> headers;  // extra request headers for the image
  std::string referer;
};

struct SearchPage {
  std::vector<RemoteManga> results;
  bool has_next_page = false;
};

// No filter exists yet; passed through as is.
struct SearchFilters {};

struct Health {
  std::string status;
  std::string message;
};

class Provider {
 public:
  virtual ~Provider() = default;
  virtual source::Capabilities Capabilities() const = 0;
  virtual Result<std::vector<RemotePage>> ChapterPages(const util::Context& ctx, const ChapterRef& ref) = 0;
  virtual Result<std::vector<RemoteChapter>> Chapters(const util::Context& ctx, const MangaRef& ref) = 0;
  virtual source::Health Health(const util::Context& ctx) = 0;
  virtual std::string ID() const = 0;
  virtual std::string Language() const = 0;  // empty when not applicable
  virtual Result<RemoteManga> Manga(const util::Context& ctx, const MangaRef& ref) = 0;
  virtual std::string Name() const = 0;
  // page 0 is the first page.
  virtual Result<SearchPage> Search(const util::Context& ctx, const std::string& query, int page,
                                    const SearchFilters& filters) = 0;
};

// Optional capabilities, found with dynamic_cast on a provider.
class PopularProvider {
 public:
  virtual ~PopularProvider() = default;
  virtual Result<SearchPage> Popular(const util::Context& ctx, int page) = 0;
};

class LatestProvider {
 public:
  virtual ~LatestProvider() = default;
  virtual Result<SearchPage> Latest(const util::Context& ctx, int page) = 0;
};

class ContentRated {
 public:
  virtual ~ContentRated() = default;
  virtual std::string ContentWarning() const = 0;  // "SAFE", "NSFW" or "MIXED"
};

// Go-style %q of a text: double quotes, backslash escapes for quotes,
// backslashes, control characters and invalid UTF-8.
std::string Quote(std::string_view s);

}  // namespace korvel::source
