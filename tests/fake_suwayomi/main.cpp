// fake_suwayomi [--port N] [--scenario FILE] [--port-file FILE] [--pid-file FILE]
//               [--args-file FILE] [--ignore-signals] [--fail-after-ms N --exit-code C]
//               [anything else, ignored: it stands in for `java ... -jar Suwayomi-Server.jar`]
//
// The scenario file (JSON) fills the fake:
//   {"version": "v2.3.2243",
//    "sources": [{"id": "1", "name": "Source", "lang": "fr", "content_warning": "SAFE"}],
//    "mangas": [{"source": "1", "id": 12, "title": "…", "author": "…", "status": "ONGOING",
//                "thumbnail_url": "/covers/12.png", "description": "…", "genre": ["…"]}],
//    "chapters": {"12": [{"id": 501, "name": "Chapitre 1", "number": 1, "upload_date": "1700000000000"}]},
//    "pages": {"501": ["/pages/501/1.png"]},
//    "files": [{"path": "/pages/501/1.png", "png": [40, 60, 200, 30, 30]}, {"path": "/x", "type": "text/html", "text":
//    "…"}], "behaviours": {"GET /pages/501/1.png": {"delay_ms": 2000}, "SearchManga": {"errors": ["…"]}}, "extensions":
//    [{"pkg_name": "…", "name": "…", "lang": "fr", "installed": true, "sources": [...]}]}
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <thread>

#include <boost/json.hpp>

#include "source/mock_provider.hpp"
#include "support/fake_suwayomi.hpp"

namespace json = boost::json;
using korvel::testing::FakeSuwayomi;

namespace {

// The fallback stands in for a missing key and also for a value of another type: a source written
// with "id": 1 instead of "1" ends up with an empty id and no error.
std::string text(const json::object& o, std::string_view key, std::string fallback = "") {
  auto it = o.find(key);
  return it != o.end() && it->value().is_string() ? std::string(it->value().get_string()) : fallback;
}

// Used both for the top-level sources and for those nested in an extension, so the two take the
// same fields and the same default warning.
FakeSuwayomi::Source source(const json::object& o) {
  return {text(o, "id"), text(o, "name"), text(o, "lang"), text(o, "content_warning", "SAFE")};
}

// Fills the fake section by section, and a section that is absent is skipped, leaving the fake as
// it was. Nothing here catches errors: a file that cannot be opened reads as empty text, which
// json::parse rejects with an exception, and main lets that end the process before the port file
// is written.
void load(FakeSuwayomi& fake, const std::string& path) {
  std::ifstream in(path);
  std::stringstream buf;
  buf << in.rdbuf();
  json::value v = json::parse(buf.str());
  const auto& root = v.as_object();
  if (root.contains("version")) fake.SetVersion(text(root, "version"));
  if (root.contains("page_size")) fake.SetPageSize(root.at("page_size").to_number<size_t>());
  if (auto* list = root.if_contains("sources")) {
    for (const auto& s : list->as_array()) fake.AddSource(source(s.as_object()));
  }
  if (auto* list = root.if_contains("mangas")) {
    for (const auto& mv : list->as_array()) {
      const auto& m = mv.as_object();
      FakeSuwayomi::Manga manga;
      // The id is required, unlike the text fields, which fall back to a default. It must be a
      // JSON number here, whereas source ids are strings.
      manga.id = m.at("id").to_number<int64_t>();
      manga.title = text(m, "title");
      manga.author = text(m, "author");
      manga.artist = text(m, "artist");
      manga.description = text(m, "description");
      manga.status = text(m, "status", "ONGOING");
      manga.thumbnail_url = text(m, "thumbnail_url");
      manga.url = text(m, "url");
      if (auto* g = m.if_contains("genre")) {
        for (const auto& x : g->as_array()) manga.genre.emplace_back(x.as_string());
      }
      fake.AddManga(text(m, "source"), manga);
    }
  }
  if (auto* map = root.if_contains("chapters")) {
    for (const auto& kv : map->as_object()) {
      std::vector<FakeSuwayomi::Chapter> chapters;
      for (const auto& cv : kv.value().as_array()) {
        const auto& c = cv.as_object();
        FakeSuwayomi::Chapter ch;
        ch.id = c.at("id").to_number<int64_t>();
        ch.name = text(c, "name");
        // The number is set only when given, so a chapter without one keeps the default of the
        // struct.
        if (auto* n = c.if_contains("number")) ch.chapter_number = n->to_number<double>();
        ch.scanlator = text(c, "scanlator");
        // The date is expected as a string, as in "1700000000000"; a bare number would be read as
        // "0".
        ch.upload_date = text(c, "upload_date", "0");
        chapters.push_back(ch);
      }
      // JSON object keys are strings, so "12" is turned into the series id 12. A key that does not
      // start with a number makes stoll throw.
      fake.SetChapters(std::stoll(std::string(kv.key())), chapters);
    }
  }
  if (auto* map = root.if_contains("pages")) {
    for (const auto& kv : map->as_object()) {
      std::vector<std::string> pages;
      for (const auto& p : kv.value().as_array()) pages.emplace_back(p.as_string());
      fake.SetPages(std::stoll(std::string(kv.key())), pages);
    }
  }
  if (auto* list = root.if_contains("files")) {
    for (const auto& fv : list->as_array()) {
      const auto& f = fv.as_object();
      // "png" wins over "type" and "text" when a file entry has both kinds of fields.
      if (auto* png = f.if_contains("png")) {
        const auto& a = png->as_array();
        // All five numbers must be present, as at() throws past the end. For [40, 60, 200, 30, 30]
        // the first two pass through as they are and the other three are cut to one byte each, so
        // 300 would become 44.
        auto n = [&](size_t i) { return a.at(i).to_number<int>(); };
        fake.SetFile(text(f, "path"), "image/png",
                     korvel::source::EncodeSolidPNG(n(0), n(1), static_cast<uint8_t>(n(2)), static_cast<uint8_t>(n(3)),
                                                    static_cast<uint8_t>(n(4)), 255));
      } else {
        fake.SetFile(text(f, "path"), text(f, "type", "text/plain"), text(f, "text"));
      }
    }
  }
  // The key names what is affected, either a request such as "GET /pages/501/1.png" or an
  // operation such as "SearchManga". Fields left out keep their defaults, so one entry can set a
  // delay alone.
  if (auto* map = root.if_contains("behaviours")) {
    for (const auto& kv : map->as_object()) {
      const auto& b = kv.value().as_object();
      FakeSuwayomi::Behaviour beh;
      if (auto* d = b.if_contains("delay_ms")) beh.delay = std::chrono::milliseconds(d->to_number<int64_t>());
      if (auto* s = b.if_contains("status")) beh.status = s->to_number<int>();
      if (auto* d = b.if_contains("drop")) beh.drop = d->as_bool();
      if (auto* e = b.if_contains("errors")) {
        for (const auto& x : e->as_array()) beh.errors.emplace_back(x.as_string());
      }
      fake.SetBehaviour(std::string(kv.key()), beh);
    }
  }
  if (auto* list = root.if_contains("extensions")) {
    for (const auto& ev : list->as_array()) {
      const auto& e = ev.as_object();
      FakeSuwayomi::Extension ext;
      ext.pkg_name = text(e, "pkg_name");
      ext.name = text(e, "name");
      ext.lang = text(e, "lang");
      ext.icon_url = text(e, "icon_url");
      ext.content_warning = text(e, "content_warning", "SAFE");
      if (auto* i = e.if_contains("installed")) ext.is_installed = i->as_bool();
      if (auto* s = e.if_contains("sources")) {
        for (const auto& x : s->as_array()) ext.sources.push_back(source(x.as_object()));
      }
      fake.AddExtension(ext);
    }
  }
}

// Replaces the file unless append is set. The pid and port files hold one value and are replaced,
// while the arguments file gains a line at each start, so a test can count the starts.
void writeFile(const std::string& path, const std::string& content, bool append = false) {
  std::ofstream out(path, append ? std::ios::app : std::ios::trunc);
  out << content;
}

}  // namespace

// The order of the steps matters to whoever launches this. The arguments and the pid are written
// before anything can fail, and the port file comes last, after the scenario is loaded, so its
// presence means that the fake is filled.
int main(int argc, char** argv) {
  int port = 0;
  std::string scenario, portFile, pidFile, argsFile;
  bool ignoreSignals = false;
  int failAfterMs = -1, exitCode = 1;
  std::string all;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    all += (i > 1 ? " " : "") + a;
    // Takes the following argument and moves i past it, so a value is not read as an option. At
    // the end of the list it gives "", which stoi rejects with an exception for the numeric
    // options.
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--port")
      port = std::stoi(next());
    else if (a == "--scenario")
      scenario = next();
    else if (a == "--port-file")
      portFile = next();
    else if (a == "--pid-file")
      pidFile = next();
    else if (a == "--args-file")
      argsFile = next();
    else if (a == "--ignore-signals")
      ignoreSignals = true;
    else if (a == "--fail-after-ms")
      failAfterMs = std::stoi(next());
    else if (a == "--exit-code")
      exitCode = std::stoi(next());
  }
  if (!argsFile.empty()) writeFile(argsFile, all + "\n", true);
  if (!pidFile.empty()) writeFile(pidFile, std::to_string(::getpid()));
  // From here on SIGTERM and SIGINT have no effect and the process has to be ended with SIGKILL,
  // which cannot be ignored; the pid file is already written by then.
  if (ignoreSignals) {
    ::signal(SIGTERM, SIG_IGN);
    ::signal(SIGINT, SIG_IGN);
  }
  // -1 means the option was not given, so 0 is valid and fails at once. This path returns before
  // the fake exists and leaves no port file.
  if (failAfterMs >= 0) {
    // A start that goes wrong: a few lines on standard error, then a failed exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(failAfterMs));
    // The numbers let a test tell which of the 26 lines a launcher kept.
    for (int line = 1; line <= 25; ++line) std::fprintf(stderr, "stderr line %d\n", line);
    std::fprintf(stderr, "Exception in thread \"main\": port already in use\n");
    return exitCode;
  }
  FakeSuwayomi fake(static_cast<uint16_t>(port));
  if (!scenario.empty()) load(fake, scenario);
  // With the default port 0 the real port is known only from the running fake, so this writes
  // fake.Port() and not the option.
  if (!portFile.empty()) writeFile(portFile, std::to_string(fake.Port()));
  std::printf("fake suwayomi listening on %s\n", fake.BaseURL().c_str());
  // Output to a pipe is held in a buffer and the loop below never returns, so without this flush
  // the line might not reach the reader.
  std::fflush(stdout);
  // pause returns when a signal handler has run, hence the loop. The process ends only when a
  // signal kills it.
  for (;;) ::pause();
}
