#pragma once
// The conversation with a Suwayomi server: GraphQL messages sent exactly as
// Suwayomi expects them, and the answer fields we read. Holds no mutable
// state; one instance is shared by the gateway and every Suwayomi provider.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "httpclient/client.hpp"
#include "util/context.hpp"
#include "util/result.hpp"

namespace korvel::source {

// Largest GraphQL answer we decode: a source with thousands of chapters is
// well under a megabyte, so past this the answer is not one we asked for.
inline constexpr size_t kMaxSuwayomiAnswer = 8 * 1024 * 1024;

struct SuwayomiSource {
  std::string id;  // a long decimal number kept as text
  std::string name;
  std::string lang;
  bool is_nsfw = false;         // the extension's content warning is exactly "NSFW"
  std::string content_warning;  // as received
};

struct SuwayomiExtension {
  std::string pkg_name;
  std::string name;
  std::string lang;
  std::string version_name;
  std::string icon_url;  // made absolute
  bool is_nsfw = false;
  bool is_installed = false;
  bool is_obsolete = false;
  bool has_update = false;
};

struct SuwayomiManga {
  int64_t id = 0;
  std::string title;
  std::string author;
  std::string artist;
  std::string description;
  std::string status;
  std::string thumbnail_url;
  std::string url;
  std::string source_id;
  std::vector<std::string> genre;
};

struct SuwayomiChapter {
  int64_t id = 0;
  std::string name;
  double chapter_number = 0;
  std::string scanlator;
  std::string url;
  int64_t manga_id = 0;
  std::string upload_date;
};

struct SuwayomiMangaPage {
  std::vector<SuwayomiManga> mangas;
  bool has_next_page = false;
};

class SuwayomiClient {
 public:
  static constexpr std::chrono::seconds kTimeout{15};
  // Fetching the extension catalogue makes Suwayomi download it: slow.
  static constexpr std::chrono::seconds kCatalogueTimeout{60};

  // baseURL loses its trailing "/" characters.
  SuwayomiClient(std::string baseURL, std::shared_ptr<const httpclient::Client> http);

  const std::string& BaseURL() const { return base_url_; }
  // "" → ""; http(s) addresses unchanged; anything else is a path on BaseURL.
  std::string AbsoluteURL(const std::string& path) const;

  Result<std::string> Ping(const util::Context& ctx) const;
  // Suwayomi's built-in local source (id "0") is left out.
  Result<std::vector<SuwayomiSource>> ListSources(const util::Context& ctx) const;
  // page is 0-based here; Suwayomi counts from 1.
  Result<SuwayomiMangaPage> SearchManga(const util::Context& ctx, const std::string& sourceID, const std::string& query,
                                        int page) const;
  Result<SuwayomiMangaPage> PopularManga(const util::Context& ctx, const std::string& sourceID, int page) const;
  Result<SuwayomiMangaPage> LatestManga(const util::Context& ctx, const std::string& sourceID, int page) const;
  Result<SuwayomiManga> MangaByID(const util::Context& ctx, int64_t id) const;
  Result<std::vector<SuwayomiChapter>> ChaptersByMangaID(const util::Context& ctx, int64_t id) const;
  Result<std::vector<std::string>> ChapterPages(const util::Context& ctx, int64_t chapterID) const;
  // The number of extensions in the refreshed catalogue.
  Result<size_t> FetchExtensions(const util::Context& ctx) const;
  Result<std::vector<SuwayomiExtension>> Extensions(const util::Context& ctx) const;
  Result<void> InstallExtension(const util::Context& ctx, const std::string& pkgName) const;
  Result<void> UninstallExtension(const util::Context& ctx, const std::string& pkgName) const;
  Result<void> DisableAutoOpenBrowser(const util::Context& ctx) const;
  Result<void> DisableSystemTray(const util::Context& ctx) const;
  Result<void> EnsureKeiyoushiRepo(const util::Context& ctx) const;

  struct Exchange;

 private:
  std::string base_url_;
  std::shared_ptr<const httpclient::Client> http_;
};

// The address of the Keiyoushi extension repository's index file.
extern const std::string_view kKeiyoushiIndexURL;

// Suwayomi's configuration file for the current user:
// $XDG_DATA_HOME/Tachidesk/server.conf, else ~/.local/share/Tachidesk/server.conf;
// empty when neither variable gives a folder.
std::string SuwayomiConfigPath();
// Turns server.initialOpenInBrowserEnabled and server.systemTrayEnabled from
// true to false, keeping each line's spacing. Whether the file changed.
Result<bool> HideSuwayomiUI(const std::string& path);

}  // namespace korvel::source
