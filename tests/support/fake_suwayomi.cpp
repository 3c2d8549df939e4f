/*
 * Runs a small HTTP/1.1 server on a loopback port inside the test process and answers a fixed set
 * of GraphQL messages from lists held in memory. A test fills those lists through the setters,
 * points its client at BaseURL(), then reads back which calls were accepted and which were
 * refused. One thread accepts connections and each connection gets a thread of its own running
 * serve(), so the setters, the getters and the request handling meet in State under one mutex.
 * Configured behaviours bend single replies: late, cut short, dropped, not JSON or with wrong id
 * types. The destructor wakes and joins all these threads.
 */
#include "support/fake_suwayomi.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <set>
#include <stdexcept>

#include <boost/json.hpp>

namespace korvel::testing {

namespace json = boost::json;

namespace {

// The texts Suwayomi is sent, written out here again on purpose: the fake is
// the check that the client's texts are right.
const std::map<std::string, std::string>& knownTexts() {
  // Whole message text → operation name. The lookup compares byte for byte, so a changed tab,
  // newline or field order in the client's text is enough to be refused. Connection threads call
  // this concurrently; a function-local static is built once even so.
  static const std::map<std::string, std::string> texts = [] {
    const std::string mangaFields = "mangas { id title author artist description status thumbnailUrl url sourceId }";
    // With query set, the text declares $q and passes it on. fetch("LATEST", false) leaves both
    // out, and its input reads "{source: $source, type: LATEST, page: $page}".
    auto fetch = [&](const std::string& type, bool query) {
      std::string head = query ? "mutation($source: LongString!, $q: String, $page: Int!) {\n"
                               : "mutation($source: LongString!, $page: Int!) {\n";
      std::string input = query ? "{source: $source, type: " + type + ", query: $q, page: $page}"
                                : "{source: $source, type: " + type + ", page: $page}";
      return head + "\t\tfetchSourceManga(input: " + input + ") {\n\t\t\thasNextPage\n\t\t\t" + mangaFields +
             "\n\t\t}\n\t}";
    };
    // The argument becomes the patch field: "install" gives "patch: {install: true}".
    auto update = [](const std::string& what) {
      return "mutation($id: String!) {\n\t\tupdateExtension(input: {id: $id, patch: {" + what +
             ": true}}) { extension { pkgName } }\n\t}";
    };
    std::map<std::string, std::string> t;
    t["{ aboutServer { version } }"] = "Ping";
    t["{ sources { nodes { id name lang extension { contentWarning } } } }"] = "ListSources";
    t[fetch("SEARCH", true)] = "SearchManga";
    t[fetch("POPULAR", false)] = "PopularManga";
    t[fetch("LATEST", false)] = "LatestManga";
    t["mutation($id: Int!) {\n\t\tfetchMangaAndChapters(input: {id: $id, fetchManga: true, fetchChapters: false}) "
      "{\n\t\t\tmanga { id title author artist description status thumbnailUrl url sourceId genre }\n\t\t}\n\t}"] =
        "MangaByID";
    t["mutation($id: Int!) {\n\t\tfetchMangaAndChapters(input: {id: $id, fetchManga: false, fetchChapters: true}) "
      "{\n\t\t\tchapters { id name chapterNumber scanlator url mangaId uploadDate }\n\t\t}\n\t}"] = "ChaptersByMangaID";
    t["mutation($id: Int!) {\n\t\tfetchChapterPages(input: {chapterId: $id}) { pages }\n\t}"] = "ChapterPages";
    t["mutation { fetchExtensions(input: {}) { extensions { pkgName } } }"] = "FetchExtensions";
    t["{ extensions { nodes { pkgName name lang versionName iconUrl contentWarning isInstalled isObsolete "
      "hasUpdate } } }"] = "Extensions";
    t[update("install")] = "InstallExtension";
    t[update("uninstall")] = "UninstallExtension";
    t["mutation($v: Boolean!) {\n\t\tsetSettings(input: {settings: {initialOpenInBrowserEnabled: $v}}) { "
      "clientMutationId }\n\t}"] = "DisableAutoOpenBrowser";
    t["mutation($v: Boolean!) {\n\t\tsetSettings(input: {settings: {systemTrayEnabled: $v}}) { clientMutationId "
      "}\n\t}"] = "DisableSystemTray";
    t["mutation($url: String!) {\n\t\taddExtensionStore(input: {indexUrl: $url}) { extensionStore { name } "
      "}\n\t}"] = "EnsureKeiyoushiRepo";
    return t;
  }();
  return texts;
}

enum class VarType { String, Int, Bool };

// The variables each operation must carry, in the order they must appear.
const std::map<std::string, std::vector<std::pair<std::string, VarType>>>& expectedVars() {
  // An operation in knownTexts() without an entry here, such as Ping or Extensions, must come with
  // null variables.
  static const std::map<std::string, std::vector<std::pair<std::string, VarType>>> v = {
      {"SearchManga", {{"page", VarType::Int}, {"q", VarType::String}, {"source", VarType::String}}},
      {"PopularManga", {{"page", VarType::Int}, {"source", VarType::String}}},
      {"LatestManga", {{"page", VarType::Int}, {"source", VarType::String}}},
      {"MangaByID", {{"id", VarType::Int}}},
      {"ChaptersByMangaID", {{"id", VarType::Int}}},
      {"ChapterPages", {{"id", VarType::Int}}},
      {"InstallExtension", {{"id", VarType::String}}},
      {"UninstallExtension", {{"id", VarType::String}}},
      {"DisableAutoOpenBrowser", {{"v", VarType::Bool}}},
      {"DisableSystemTray", {{"v", VarType::Bool}}},
      {"EnsureKeiyoushiRepo", {{"url", VarType::String}}},
  };
  return v;
}

// Walks the object and the expected list side by side, relying on boost::json::object keeping the
// order of the parsed text. For PopularManga, {"source":"1","page":1} fails on the first key,
// since page is expected there.
bool varsMatch(const std::string& op, const json::value& vars) {
  auto it = expectedVars().find(op);
  if (it == expectedVars().end()) return vars.is_null();
  if (!vars.is_object()) return false;
  const auto& o = vars.get_object();
  // Equal sizes keep the index into the expected list in range in the loop below.
  if (o.size() != it->second.size()) return false;
  size_t i = 0;
  for (const auto& kv : o) {
    const auto& [name, type] = it->second[i++];
    if (kv.key() != name) return false;
    // Int takes both integer kinds of Boost.JSON but not a double, so 1 passes and 1.0 is refused.
    bool ok = type == VarType::String ? kv.value().is_string()
              : type == VarType::Bool ? kv.value().is_bool()
                                      : kv.value().is_int64() || kv.value().is_uint64();
    if (!ok) return false;
  }
  return true;
}

std::string lower(std::string s) {
  // The cast matters for bytes above 0x7F: std::tolower is undefined for a negative char.
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Loops because send() may take just part of the data. MSG_NOSIGNAL turns a client that has gone
// away into a false result; otherwise SIGPIPE could end the whole test process.
bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string statusLine(int status) {
  switch (status) {
    case 200:
      return "200 OK";
    case 404:
      return "404 Not Found";
    case 500:
      return "500 Internal Server Error";
    default:
      return std::to_string(status) + " Status";
  }
}

}  // namespace

// Shared by the test's thread, the acceptor and the connection threads. The fields below are to be
// touched with mu held.
struct FakeSuwayomi::State {
  mutable std::mutex mu;
  // Notified by the destructor alone. Delayed and stalled replies wait on it instead of sleeping,
  // so tearing the fake down need not sit out their delays.
  std::condition_variable cv;
  bool stopping = false;
  std::vector<Source> sources;
  std::map<std::string, std::vector<Manga>> mangas;  // by source id
  std::map<int64_t, std::vector<Chapter>> chapters;
  std::map<int64_t, std::vector<std::string>> pages;
  std::vector<Extension> extensions;
  // While true, Extensions answers an empty list; a FetchExtensions call sets it back to false.
  bool catalogue_needs_fetch = false;
  std::string version = "v2.3.2243";
  size_t page_size = 20;
  // Request path → content type and body.
  std::map<std::string, std::tuple<std::string, std::string>> files;
  // Keys are "GET <path>" for files, and "<operation>:<source id>", "<operation>" or "*" for
  // GraphQL calls.
  std::map<std::string, Behaviour> behaviours;
  std::vector<Call> calls;
  std::vector<std::string> refused;
  std::map<std::string, bool> settings;
  std::vector<std::string> stores;
  // Descriptors of the open connections, kept so the destructor can shut them down. A thread
  // erases its descriptor and closes it under the same lock, so no number in this set can already
  // belong to another socket.
  std::set<int> conns;
  // Finished threads stay here too, until the destructor joins them.
  std::vector<std::thread> threads;
};

// Port 0 lets the kernel pick a free port.
FakeSuwayomi::FakeSuwayomi() : FakeSuwayomi(0) {}

FakeSuwayomi::FakeSuwayomi(uint16_t port) : state_(std::make_unique<State>()) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // SO_REUSEADDR lets a fake bind a fixed port again while connections of an earlier one are still
  // in TIME_WAIT.
  int one = 1;
  ::setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listen_fd_, 64) != 0) {
    throw std::runtime_error(std::string("fake suwayomi: cannot listen: ") + std::strerror(errno));
  }
  // Reads back the bound address, since with port 0 the real number is known only after bind().
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the loop uses the listening socket and the state. A client connecting
  // before the thread runs waits in the listen backlog.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// The order matters. The flag is set first, under the lock, so a woken waiter sees it and a
// connection accepted late is turned away. Then blocked reads, waits and the accept call are
// ended, the acceptor is joined, and the connection threads come last.
FakeSuwayomi::~FakeSuwayomi() {
  {
    std::lock_guard l(state_->mu);
    state_->stopping = true;
    // Shut down, not closed: recv() then returns 0, serve() returns, and the connection's own
    // thread closes the descriptor.
    for (int fd : state_->conns) ::shutdown(fd, SHUT_RDWR);
  }
  state_->cv.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  ::close(listen_fd_);
  // The acceptor is what adds threads, so once it is joined the list below is final.
  acceptor_.join();
  std::vector<std::thread> threads;
  {
    std::lock_guard l(state_->mu);
    // Taken out under the lock but joined without it: each connection thread needs mu on its way
    // out, and joining with it held would deadlock.
    threads.swap(state_->threads);
  }
  for (auto& t : threads) t.join();
}

std::string FakeSuwayomi::BaseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeSuwayomi::AddSource(const Source& s) {
  std::lock_guard l(state_->mu);
  state_->sources.push_back(s);
}
void FakeSuwayomi::AddManga(const std::string& sourceID, const Manga& m) {
  std::lock_guard l(state_->mu);
  state_->mangas[sourceID].push_back(m);
}
// Replaces the whole list. The PUT route in serve() calls this as well, so mu must not be held by
// the caller; it is not recursive.
void FakeSuwayomi::SetChapters(int64_t mangaID, std::vector<Chapter> chapters) {
  std::lock_guard l(state_->mu);
  state_->chapters[mangaID] = std::move(chapters);
}
void FakeSuwayomi::SetPages(int64_t chapterID, std::vector<std::string> pages) {
  std::lock_guard l(state_->mu);
  state_->pages[chapterID] = std::move(pages);
}
void FakeSuwayomi::AddExtension(const Extension& e) {
  std::lock_guard l(state_->mu);
  state_->extensions.push_back(e);
  // An extension that starts out installed brings its sources at once, as InstallExtension does
  // for the others.
  if (e.is_installed) {
    for (const auto& s : e.sources) state_->sources.push_back(s);
  }
}
void FakeSuwayomi::SetCatalogueNeedsFetch(bool v) {
  std::lock_guard l(state_->mu);
  state_->catalogue_needs_fetch = v;
}
void FakeSuwayomi::SetVersion(std::string v) {
  std::lock_guard l(state_->mu);
  state_->version = std::move(v);
}
void FakeSuwayomi::SetPageSize(size_t n) {
  std::lock_guard l(state_->mu);
  state_->page_size = n;
}
// The path is compared with the whole request target, so a query string has to be part of it.
void FakeSuwayomi::SetFile(const std::string& path, std::string contentType, std::string body) {
  std::lock_guard l(state_->mu);
  state_->files[path] = {std::move(contentType), std::move(body)};
}
// Replaces what the key held before. A call that has already copied its behaviour is not affected.
void FakeSuwayomi::SetBehaviour(const std::string& key, Behaviour b) {
  std::lock_guard l(state_->mu);
  state_->behaviours[key] = std::move(b);
}
void FakeSuwayomi::ClearBehaviours() {
  std::lock_guard l(state_->mu);
  state_->behaviours.clear();
}
std::vector<FakeSuwayomi::Call> FakeSuwayomi::Calls() const {
  std::lock_guard l(state_->mu);
  return state_->calls;
}
// Calls are recorded before any delay or drop, so one still waiting, or one that got no answer,
// counts already. Refused messages do not count.
size_t FakeSuwayomi::CallCount(std::string_view operation) const {
  std::lock_guard l(state_->mu);
  return static_cast<size_t>(std::count_if(state_->calls.begin(), state_->calls.end(),
                                           [&](const Call& c) { return c.operation == operation; }));
}
size_t FakeSuwayomi::Refused() const {
  std::lock_guard l(state_->mu);
  return state_->refused.size();
}
std::vector<std::string> FakeSuwayomi::RefusedBodies() const {
  std::lock_guard l(state_->mu);
  return state_->refused;
}
// Holds the last value received for each setting, not the history of changes.
std::map<std::string, bool> FakeSuwayomi::SettingsReceived() const {
  std::lock_guard l(state_->mu);
  return state_->settings;
}
std::vector<std::string> FakeSuwayomi::StoresAdded() const {
  std::lock_guard l(state_->mu);
  return state_->stores;
}

void FakeSuwayomi::acceptLoop() {
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // An interrupted call, or a client gone before it was accepted, is no reason to stop. Other
      // errors end the loop, which is how shutting down the listening socket stops it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    // Held from the check of stopping until the descriptor and thread are both registered. Either
    // the destructor finds the connection in conns, or this loop sees the flag and closes it.
    std::lock_guard l(state_->mu);
    if (state_->stopping) {
      ::close(fd);
      return;
    }
    state_->conns.insert(fd);
    state_->threads.emplace_back([this, fd] {
      serve(fd);
      std::lock_guard l2(state_->mu);
      state_->conns.erase(fd);
      ::close(fd);
    });
  }
}

namespace {

// With wrongType, 42 goes out as the string "42", to test how the client takes an id of the wrong
// JSON type.
json::value idValue(int64_t id, bool wrongType) {
  return wrongType ? json::value(std::to_string(id)) : json::value(id);
}

// withGenre is set for MangaByID alone, since the listing texts do not ask for genre.
json::object mangaJSON(const FakeSuwayomi::Manga& m, const std::string& sourceID, bool withGenre, bool wrongType) {
  json::object o;
  o["id"] = idValue(m.id, wrongType);
  o["title"] = m.title;
  o["author"] = m.author;
  o["artist"] = m.artist;
  o["description"] = m.description;
  o["status"] = m.status;
  o["thumbnailUrl"] = m.thumbnail_url;
  o["url"] = m.url;
  o["sourceId"] = sourceID;
  if (withGenre) {
    json::array g;
    for (const auto& x : m.genre) g.emplace_back(x);
    o["genre"] = std::move(g);
  }
  return o;
}

}  // namespace

// Serves requests on one connection until the client leaves, a send fails, a behaviour cuts it or
// the fake stops. Returning ends the connection, because the caller then closes fd; continue keeps
// it open for the next request.
void FakeSuwayomi::serve(int fd) {
  std::string buf;
  char chunk[16384];
  for (;;) {
    // Read one request head and its body.
    size_t headEnd;
    // Searches before reading, because buf may already hold the next request from an earlier
    // recv().
    while ((headEnd = buf.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string head = buf.substr(0, headEnd);
    size_t contentLength = 0;
    {
      // Header names ignore case, so the search runs on a lowered copy.
      std::string lh = lower(head);
      if (auto p = lh.find("\r\ncontent-length:"); p != std::string::npos) {
        // 17 is the length of the searched text, line break and colon included. stoul skips the
        // space after it and stops at the end of the line.
        contentLength = std::stoul(lh.substr(p + 17));
      }
    }
    while (buf.size() < headEnd + 4 + contentLength) {
      ssize_t n = ::recv(fd, chunk, sizeof chunk, 0);
      if (n <= 0) return;
      buf.append(chunk, static_cast<size_t>(n));
    }
    std::string body = buf.substr(headEnd + 4, contentLength);
    // Removes this request only; bytes of a following one stay for the next round.
    buf.erase(0, headEnd + 4 + contentLength);
    // For "GET /a HTTP/1.1" the spaces are at 3 and 6, which gives the method "GET" and the
    // two-character path "/a".
    auto sp1 = head.find(' ');
    auto sp2 = head.find(' ', sp1 + 1);
    std::string method = head.substr(0, sp1);
    std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);

    auto reply = [&](int status, std::string_view type, std::string_view payload) {
      std::string out = "HTTP/1.1 " + statusLine(status) + "\r\nContent-Type: " + std::string(type) +
                        "\r\nContent-Length: " + std::to_string(payload.size()) + "\r\n\r\n";
      out += payload;
      return sendAll(fd, out);
    };

    if (method == "GET") {
      std::unique_lock l(state_->mu);
      Behaviour b;
      // Files match their exact key only; "*" does not apply to them. For a path with no file set,
      // the 404 below goes out whatever the behaviour says.
      if (auto it = state_->behaviours.find("GET " + path); it != state_->behaviours.end()) b = it->second;
      auto it = state_->files.find(path);
      if (it == state_->files.end()) {
        l.unlock();
        if (!reply(404, "text/plain", "not found")) return;
        continue;
      }
      // A copy, because the reply is sent after the lock is released and SetFile may replace the
      // entry meanwhile.
      auto [type, bytes] = it->second;
      // wait_for releases the lock while waiting. It gives true when the fake is stopping, and the
      // connection ends unanswered; after the full delay it gives false and the reply goes on.
      if (b.delay.count() > 0 && state_->cv.wait_for(l, b.delay, [&] { return state_->stopping; })) return;
      l.unlock();
      if (b.drop) return;
      // Announces the full length but sends a part: a 10-byte file with cut_after 4 says 10 and
      // delivers 4. The status is 200 here, whatever b.status holds.
      if (b.cut_after > 0) {
        std::string out = "HTTP/1.1 200 OK\r\nContent-Type: " + type +
                          "\r\nContent-Length: " + std::to_string(bytes.size()) + "\r\n\r\n";
        out += bytes.substr(0, std::min(b.cut_after, bytes.size()));
        sendAll(fd, out);
        // With stall, the client waits on an open connection for bytes that do not come; without
        // it, the close tells it at once that the body is short.
        if (b.stall) {
          std::unique_lock l2(state_->mu);
          state_->cv.wait(l2, [&] { return state_->stopping; });
        }
        return;
      }
      if (!reply(b.status, type, bytes)) return;
      continue;
    }
    // Test control: PUT /_fake/chapters/<manga id> with [{"id":…,"name":…,"number":…}]
    // replaces what the source lists for that series (a source publishing chapters).
    if (method == "PUT" && path.starts_with("/_fake/chapters/")) {
      boost::system::error_code pec;
      json::value list = json::parse(body, pec);
      if (pec || !list.is_array()) {
        if (!reply(400, "text/plain", "a JSON list of chapters")) return;
        continue;
      }
      std::vector<Chapter> chapters;
      for (const auto& v : list.get_array()) {
        const auto& o = v.as_object();
        Chapter c;
        c.id = o.at("id").to_number<int64_t>();
        c.name = std::string(o.at("name").as_string());
        if (const auto* n = o.if_contains("number")) c.chapter_number = n->to_number<double>();
        chapters.push_back(std::move(c));
      }
      // "/_fake/chapters/7" replaces the chapters of manga 7. SetChapters takes the lock itself,
      // so it is not held here.
      SetChapters(std::stoll(path.substr(std::string_view("/_fake/chapters/").size())), std::move(chapters));
      if (!reply(204, "text/plain", "")) return;
      continue;
    }
    if (method != "POST" || path != "/api/graphql") {
      if (!reply(404, "text/plain", "not found")) return;
      continue;
    }

    // Identify the message; anything not exactly as expected is refused.
    boost::system::error_code ec;
    json::value req = json::parse(body, ec);
    std::string op;
    json::value vars;
    // The body must have exactly two keys, query and then variables. The size test comes first so
    // that both iterators point at real entries.
    if (!ec && req.is_object() && req.get_object().size() == 2 && req.get_object().begin()->key() == "query" &&
        std::next(req.get_object().begin())->key() == "variables" && req.at("query").is_string()) {
      auto it = knownTexts().find(std::string(req.at("query").get_string()));
      if (it != knownTexts().end()) {
        op = it->second;
        vars = req.at("variables");
        // A known text with wrong variables is refused in the same way as an unknown one.
        if (!varsMatch(op, vars)) op.clear();
      }
    }
    if (op.empty()) {
      {
        std::lock_guard l(state_->mu);
        state_->refused.push_back(body);
      }
      if (!reply(200, "application/json", R"({"errors":[{"message":"fake suwayomi: unexpected message"}]})")) return;
      continue;
    }

    std::string sourceKey;
    if (vars.is_object() && vars.get_object().contains("source"))
      sourceKey = std::string(vars.at("source").get_string());

    // A copy, so errors added below belong to this reply and do not stay in the configured
    // behaviour.
    Behaviour b;
    json::object data;
    {
      // One lock covers recording the call, choosing the behaviour and building the data. The
      // answer shows the state at this moment, even if a delay follows and the test changes
      // something meanwhile.
      std::lock_guard l(state_->mu);
      state_->calls.push_back({op, json::serialize(vars)});
      // The most specific key comes first and the first match wins whole; entries are not merged.
      // A "SearchManga:5" entry hides both "SearchManga" and "*" for source 5.
      for (const auto& key : {op + ":" + sourceKey, op, std::string("*")}) {
        if (auto it = state_->behaviours.find(key); it != state_->behaviours.end()) {
          b = it->second;
          break;
        }
      }
      auto& st = *state_;
      bool wrong = b.wrong_id_type;
      if (op == "Ping") {
        data["aboutServer"] = {{"version", st.version}};
      } else if (op == "ListSources") {
        json::array nodes;
        // Suwayomi always lists its own local source first.
        nodes.push_back({{"id", wrong ? json::value(0) : json::value("0")},
                         {"name", "Local source"},
                         {"lang", "localsourcelang"},
                         {"extension", nullptr}});
        for (const auto& s : st.sources) {
          json::value id = json::string(s.id);
          // Ids of sources are strings in a normal answer, so the wrong type is a number here; the
          // source's id must then be numeric.
          if (wrong) id = static_cast<int64_t>(std::stoll(s.id));
          nodes.push_back(
              {{"id", id}, {"name", s.name}, {"lang", s.lang}, {"extension", {{"contentWarning", s.content_warning}}}});
        }
        data["sources"] = {{"nodes", nodes}};
      } else if (op == "SearchManga" || op == "PopularManga" || op == "LatestManga") {
        // Popular and latest leave q empty, which matches every title: both list the source's
        // series in the order they were added.
        std::string q = op == "SearchManga" ? lower(std::string(vars.at("q").get_string())) : "";
        int64_t page = vars.at("page").to_number<int64_t>();
        std::vector<const Manga*> hits;
        for (const auto& m : st.mangas[sourceKey]) {
          if (q.empty() || lower(m.title).find(q) != std::string::npos) hits.push_back(&m);
        }
        json::array list;
        // Pages count from 1: with 20 per page, page 3 starts at index 40. A page below 1 starts
        // at the end, so it is empty and has no next page.
        size_t from = page >= 1 ? static_cast<size_t>(page - 1) * st.page_size : hits.size();
        for (size_t i = from; i < hits.size() && i < from + st.page_size; ++i) {
          list.push_back(mangaJSON(*hits[i], sourceKey, false, wrong));
        }
        // With 45 hits, page 2 has a next page (40 < 45) and page 3 has none. With exactly 40,
        // page 2 is the last.
        data["fetchSourceManga"] = {{"hasNextPage", from + st.page_size < hits.size()}, {"mangas", list}};
      } else if (op == "MangaByID") {
        int64_t id = vars.at("id").to_number<int64_t>();
        json::value found = nullptr;
        // The message carries no source, so all sources are searched. If two series share an id,
        // the last one found is answered.
        for (const auto& [src, list] : st.mangas) {
          for (const auto& m : list) {
            if (m.id == id) found = mangaJSON(m, src, true, wrong);
          }
        }
        // The answer then carries both a null manga and an errors entry.
        if (found.is_null()) b.errors.push_back("No manga found with id " + std::to_string(id));
        data["fetchMangaAndChapters"] = {{"manga", found}};
      } else if (op == "ChaptersByMangaID") {
        int64_t id = vars.at("id").to_number<int64_t>();
        json::array list;
        // A manga with no chapters set gives an empty list, not an error. A chapter without a
        // number is sent as -1.
        for (const auto& c : st.chapters[id]) {
          list.push_back({{"id", idValue(c.id, wrong)},
                          {"name", c.name},
                          {"chapterNumber", c.chapter_number.value_or(-1.0)},
                          {"scanlator", c.scanlator},
                          {"url", c.url},
                          {"mangaId", idValue(id, wrong)},
                          {"uploadDate", c.upload_date}});
        }
        data["fetchMangaAndChapters"] = {{"chapters", list}};
      } else if (op == "ChapterPages") {
        int64_t id = vars.at("id").to_number<int64_t>();
        json::array list;
        for (const auto& p : st.pages[id]) list.emplace_back(p);
        data["fetchChapterPages"] = {{"pages", list}};
      } else if (op == "FetchExtensions") {
        st.catalogue_needs_fetch = false;
        json::array list;
        for (const auto& e : st.extensions) list.push_back(json::object{{"pkgName", e.pkg_name}});
        data["fetchExtensions"] = {{"extensions", list}};
      } else if (op == "Extensions") {
        json::array nodes;
        if (!st.catalogue_needs_fetch) {
          for (const auto& e : st.extensions) {
            nodes.push_back({{"pkgName", e.pkg_name},
                             {"name", e.name},
                             {"lang", e.lang},
                             {"versionName", e.version_name},
                             {"iconUrl", e.icon_url},
                             {"contentWarning", e.content_warning},
                             {"isInstalled", e.is_installed},
                             {"isObsolete", e.is_obsolete},
                             {"hasUpdate", e.has_update}});
          }
        }
        data["extensions"] = {{"nodes", nodes}};
      } else if (op == "InstallExtension" || op == "UninstallExtension") {
        std::string pkg(vars.at("id").get_string());
        bool install = op == "InstallExtension";
        auto it = std::find_if(st.extensions.begin(), st.extensions.end(),
                               [&](const Extension& e) { return e.pkg_name == pkg; });
        if (it == st.extensions.end()) {
          b.errors.push_back("Extension not found: " + pkg);
        } else if (it->is_installed != install) {
          // Reached only when the state really changes, so installing twice does not list the
          // sources twice.
          it->is_installed = install;
          for (const auto& s : it->sources) {
            if (install) {
              st.sources.push_back(s);
            } else {
              // Removes by id, so a source added through AddSource with the same id goes too.
              std::erase_if(st.sources, [&](const Source& x) { return x.id == s.id; });
            }
          }
        }
        data["updateExtension"] = {{"extension", {{"pkgName", pkg}}}};
      } else if (op == "DisableAutoOpenBrowser" || op == "DisableSystemTray") {
        st.settings[op == "DisableSystemTray" ? "systemTrayEnabled" : "initialOpenInBrowserEnabled"] =
            vars.at("v").get_bool();
        data["setSettings"] = {{"clientMutationId", nullptr}};
      } else if (op == "EnsureKeiyoushiRepo") {
        st.stores.emplace_back(vars.at("url").get_string());
        data["addExtensionStore"] = {{"extensionStore", {{"name", "keiyoushi"}}}};
      }
    }

    // The lock was released above, so other connections are served during the delay. in_flight_
    // counts the calls waiting here, not those answered at once.
    if (b.delay.count() > 0) {
      ++in_flight_;
      std::unique_lock l(state_->mu);
      bool stopped = state_->cv.wait_for(l, b.delay, [&] { return state_->stopping; });
      --in_flight_;
      if (stopped) return;
    }
    // The call has already been recorded and its effect applied: a dropped InstallExtension still
    // installs.
    if (b.drop) return;
    if (b.not_json) {
      if (!reply(b.status, "text/html", "<html><body>Bad Gateway</body></html>")) return;
      continue;
    }
    json::object answer;
    answer["data"] = std::move(data);
    // Configured errors and those found above go out together, next to the data rather than in
    // place of it, with the status the behaviour gives.
    if (!b.errors.empty()) {
      json::array errs;
      for (const auto& e : b.errors) errs.push_back(json::object{{"message", e}});
      answer["errors"] = std::move(errs);
    }
    if (!reply(b.status, "application/json", json::serialize(answer))) return;
  }
}

}  // namespace korvel::testing
