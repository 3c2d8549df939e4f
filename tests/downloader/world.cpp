/*
 * Builds a whole download setup for one test: two sources on the fake server, repositories over
 * one fresh database, and a registry filled by discovery. NewManager wires these into a manager,
 * and Start and Stop run it on a context of its own. The repositories outlive each manager, so a
 * job queued under one can still be read after the next replaces it. Tests queue with Job and
 * Enqueue, wait with WaitFor, which polls through Get, then look at the fake's call record, the
 * log lines and the atomic counters.
 */
#include "world.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "boost/json.hpp"
#include "downloader/client.hpp"
#include "downloader/pipeline.hpp"
#include "httpclient/client.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/follow_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/reader_settings_repository.hpp"
#include "repository/settings_repository.hpp"
#include "samples.hpp"
#include "scanner/scanner.hpp"
#include "source/registry.hpp"
#include "source/suwayomi_client.hpp"
#include "source/suwayomi_provider.hpp"

namespace korvel::testing {

using namespace std::chrono_literals;

DownloadWorld::DownloadWorld() {
  library = (f.dir / "library").string();
  std::filesystem::create_directories(library);
  const std::string formats[] = {".jpg", ".png", ".webp"};
  struct Src {
    std::string id, name, lang;
    int64_t manga;
  };
  for (const Src& s : {Src{"1", "Source A", "ja", 10}, Src{"2", "Source B", "fr", 20}}) {
    suwa.AddSource({s.id, s.name, s.lang, "SAFE"});
    FakeSuwayomi::Manga m;
    m.id = s.manga;
    m.title = "Kagurabachi";
    m.author = "Takeru Hokazono";
    m.description = "Un sabre, une vengeance.";
    m.status = "ONGOING";
    m.genre = {"Action"};
    suwa.AddManga(s.id, m);
    std::vector<FakeSuwayomi::Chapter> list;
    for (int c = 1; c <= 3; ++c) {
      // Source "1" has series 10, so its chapters are 10 * 10 + 1 = 101 to 103, and series 20
      // gives 201 to 203. The last digit is the chapter number, which Job relies on for its
      // default name.
      const int64_t id = s.manga * 10 + c;
      list.push_back({id, "Chapitre " + std::to_string(c)});
      std::vector<std::string> pages;
      for (int p = 1; p <= 3; ++p) {
        std::string path = "/img/" + std::to_string(id) + "/" + std::to_string(p);
        // Page 1 asks for a .jpg sample, page 2 a .png and page 3 a .webp, yet image/jpeg is
        // declared for each of them, so the declared type does not tell the pages apart.
        suwa.SetFile(path, "image/jpeg", SampleImage(formats[(p - 1) % 3]));
        pages.push_back(path);
      }
      suwa.SetPages(id, pages);
    }
    suwa.SetChapters(s.manga, list);
  }

  jobs = std::make_shared<repository::DownloadJobRepository>(f.db);
  mangas = std::make_shared<repository::MangaRepository>(f.db);
  chapters = std::make_shared<repository::ChapterRepository>(f.db);
  follows = std::make_shared<repository::FollowRepository>(f.db);
  settings = std::make_shared<repository::SettingsRepository>(f.db);
  readerSettings = std::make_shared<repository::MangaReaderSettingsRepository>(f.db, settings);
  registry = source::NewRegistry();
  auto http = std::make_shared<const httpclient::Client>();
  auto client = std::make_shared<const source::SuwayomiClient>(suwa.BaseURL(), http);
  // Runs after the sources are added to the fake, since the registry gets just the providers found
  // at this moment. A failure throws because gtest's ASSERT macros cannot be used in a
  // constructor.
  auto found = source::DiscoverSuwayomiProviders({}, client);
  if (!found) throw std::runtime_error(found.error().message);
  for (auto& p : *found) registry->Register(p);
  scanner = std::make_shared<scanner::Scanner>(library, mangas, chapters, log);
  guard = std::make_shared<downloader::StorageGuard>(library, settings, log);
  // The minimum is read anew on each call, so a test can change it while a manager runs. The
  // lambda keeps this, so the world has to stay where it was built.
  guard->SetMinFreeMBFn([this] {
    ++guardLooks;
    return minFreeMB.load();
  });
}

DownloadWorld::~DownloadWorld() { Stop(); }

downloader::Manager& DownloadWorld::NewManager(downloader::ManagerOptions opts) {
  // The old manager is joined first, which also ends the life of any reference returned earlier.
  Stop();
  downloader::ClientOptions co;
  co.retry_waits = {10ms, 20ms};
  auto client = std::make_shared<downloader::Client>(std::make_shared<const httpclient::Client>(), co);
  downloader::ManagerDeps d;
  d.jobs = jobs;
  d.registry = registry;
  d.pipeline = std::make_shared<downloader::Pipeline>(client, library);
  d.scanner = scanner;
  d.log = log;
  d.broadcast = [this](const std::string& e) {
    EXPECT_EQ(e, "download.updated");
    ++events;
  };
  d.mangas = mangas;
  d.reader_settings = readerSettings;
  d.follows = follows;
  d.guard = guard;
  manager = std::make_unique<downloader::Manager>(std::move(d), opts);
  return *manager;
}

// Each run needs its own context because Stop cancels the last one. A manager already made with
// special options is kept.
void DownloadWorld::Start(int workers) {
  if (!manager) NewManager();
  ctx = util::Context().WithCancel();
  auto r = manager->Start(ctx, workers);
  ASSERT_TRUE(r) << r.error().message;
}

// Cancel comes before Join so that workers are told to end before they are waited for. With no
// manager it does nothing, so the destructor may call it again.
void DownloadWorld::Stop() {
  if (!manager) return;
  ctx.Cancel();
  manager->Join();
  manager.reset();
}

repository::DownloadJob DownloadWorld::Job(const std::string& source, const std::string& manga,
                                           const std::string& chapter, const std::string& chapterName) {
  repository::DownloadJob j;
  j.provider_id = "suwayomi-" + source;
  j.remote_manga_id = manga;
  j.remote_chapter_id = chapter;
  j.manga_title = "Kagurabachi";
  // "203" gives "Chapitre 3". The chapter id must not be empty when no name is given, or substr
  // would throw.
  j.chapter_name = chapterName.empty() ? "Chapitre " + chapter.substr(chapter.size() - 1) : chapterName;
  j.source_language = source == "1" ? "ja" : "fr";
  j.source_name = source == "1" ? "Source A" : "Source B";
  return j;
}

repository::DownloadJob DownloadWorld::Enqueue(repository::DownloadJob job) {
  if (!manager) NewManager();
  auto r = manager->Enqueue({}, job);
  EXPECT_TRUE(r) << r.error().message;
  return job;
}

repository::DownloadJob DownloadWorld::Get(int64_t id) {
  auto j = jobs->GetByID({}, id);
  EXPECT_TRUE(j) << j.error().message;
  return j ? *j : repository::DownloadJob{};
}

// It samples every 10 ms, so a status that lasts less than that can be missed. On timeout the test
// is marked failed but goes on with the last job read.
repository::DownloadJob DownloadWorld::WaitFor(int64_t id, std::string_view status) {
  repository::DownloadJob j;
  for (int i = 0; i < 3000; ++i) {  // 30 s: only a hang gets there
    j = Get(id);
    if (j.status == status) return j;
    std::this_thread::sleep_for(10ms);
  }
  ADD_FAILURE() << "job " << id << " still " << j.status << " (" << j.error_message << "), not " << status;
  return j;
}

std::vector<std::string> DownloadWorld::PageListsAsked() {
  std::vector<std::string> out;
  for (const auto& c : suwa.Calls()) {
    if (c.operation != "ChapterPages") continue;
    auto v = boost::json::parse(c.variables);
    // The id keeps its JSON form: a number comes out as 101, while a string would keep its quotes.
    out.push_back(boost::json::serialize(v.at("id")));
  }
  return out;
}

// The name must be followed by a space or the end of the line, so counting "job_done" leaves out
// "job_done_late".
size_t DownloadWorld::Logged(std::string_view event) {
  size_t n = 0;
  for (const auto& l : sink->Lines())
    if (l.find(" msg=" + std::string(event) + " ") != std::string::npos ||
        l.ends_with(" msg=" + std::string(event) + "\n"))
      ++n;
  return n;
}

}  // namespace korvel::testing
