#pragma once
// A stand-in Suwayomi server on 127.0.0.1 for tests: it answers the GraphQL
// messages only when their text is exactly the one Suwayomi is sent (and the
// variables have the expected names, order and types), serves page images and
// covers, and can be told to misbehave per operation (and per source).
//
//   FakeSuwayomi fake;
//   fake.AddSource({"2499283573021220255", "MangaDex", "fr", "SAFE"});
//   fake.AddManga("2499283573021220255", {.id = 12, .title = "One Piece"});
//   fake.SetBehaviour("SearchManga", {.delay = std::chrono::seconds(3)});
//   ... client at fake.BaseURL() ...
//   EXPECT_EQ(fake.Refused(), 0);
//
// Operation names: Ping, ListSources, SearchManga, PopularManga, LatestManga,
// MangaByID, ChaptersByMangaID, ChapterPages, FetchExtensions, Extensions,
// InstallExtension, UninstallExtension, DisableAutoOpenBrowser,
// DisableSystemTray, EnsureKeiyoushiRepo.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace korvel::testing {

class FakeSuwayomi {
 public:
  struct Source {
    std::string id;
    std::string name;
    std::string lang;
    std::string content_warning;  // "SAFE", "NSFW", "MIXED" or ""
  };
  struct Manga {
    int64_t id = 0;
    std::string title;
    std::string author;
    std::string artist;
    std::string description;
    std::string status = "ONGOING";
    std::string thumbnail_url;
    std::string url;
    std::vector<std::string> genre;
  };
  struct Chapter {
    int64_t id = 0;
    std::string name;
    std::optional<double> chapter_number;  // absent: -1, as Suwayomi sends it
    std::string scanlator;
    std::string url;
    std::string upload_date = "0";
  };
  struct Extension {
    std::string pkg_name;
    std::string name;
    std::string lang;
    std::string version_name = "1.4.1";
    std::string icon_url;
    std::string content_warning = "SAFE";
    bool is_installed = false;
    bool is_obsolete = false;
    bool has_update = false;
    std::vector<Source> sources;  // appear in the source list once installed
  };
  // How to answer an operation. The first matching key wins:
  // "<operation>:<source id>", "<operation>", "*". For a GET of a file the key
  // is "GET <path>".
  struct Behaviour {
    std::chrono::milliseconds delay{0};  // before answering
    std::vector<std::string> errors;     // GraphQL errors (data is still sent)
    bool not_json = false;               // an HTML page instead of JSON
    bool wrong_id_type = false;          // ids with the other JSON type
    int status = 200;                    // HTTP status of the answer
    bool drop = false;                   // close the connection without answering
    size_t cut_after = 0;                // send the head and this many body bytes, then close
    bool stall = false;                  // with cut_after: hold the connection open instead
  };
  struct Call {
    std::string operation;
    std::string variables;  // serialised as received
  };

  FakeSuwayomi();  // listens on 127.0.0.1, a free port
  explicit FakeSuwayomi(uint16_t port);
  ~FakeSuwayomi();
  FakeSuwayomi(const FakeSuwayomi&) = delete;
  FakeSuwayomi& operator=(const FakeSuwayomi&) = delete;

  std::string BaseURL() const;  // http://127.0.0.1:<port>
  uint16_t Port() const { return port_; }

  void AddSource(const Source& s);
  void AddManga(const std::string& sourceID, const Manga& m);
  void SetChapters(int64_t mangaID, std::vector<Chapter> chapters);
  void SetPages(int64_t chapterID, std::vector<std::string> pages);
  void AddExtension(const Extension& e);
  // Until FetchExtensions is called, the extension list is empty.
  void SetCatalogueNeedsFetch(bool v);
  void SetVersion(std::string v);
  void SetPageSize(size_t n);
  // A GET path answered with these bytes.
  void SetFile(const std::string& path, std::string contentType, std::string body);
  void SetBehaviour(const std::string& key, Behaviour b);
  void ClearBehaviours();

  std::vector<Call> Calls() const;
  size_t CallCount(std::string_view operation) const;
  // Messages whose text or variables were not exactly the expected ones.
  size_t Refused() const;
  std::vector<std::string> RefusedBodies() const;
  // Settings and stores received by the settings and store mutations.
  std::map<std::string, bool> SettingsReceived() const;
  std::vector<std::string> StoresAdded() const;
  // Calls whose answer is being delayed right now.
  int InFlight() const { return in_flight_.load(); }

  struct State;

 private:
  void acceptLoop();
  void serve(int fd);

  int listen_fd_ = -1;
  uint16_t port_ = 0;
  std::thread acceptor_;
  std::unique_ptr<State> state_;
  std::atomic<int> in_flight_{0};
};

}  // namespace korvel::testing
