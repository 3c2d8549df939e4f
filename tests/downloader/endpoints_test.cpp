// The download and storage endpoints through the real HTTP server and router
// on 127.0.0.1, with a paired session, over the download manager of a
// DownloadWorld (real database, scanner, Suwayomi sources on the stand-in
// server).
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <thread>

#include "api/handlers.hpp"
#include "api/handlers/auth_handler.hpp"
#include "api/handlers/chapter_handler.hpp"
#include "api/handlers/download_handler.hpp"
#include "api/handlers/storage_handler.hpp"
#include "app/router.hpp"
#include "auth/manager.hpp"
#include "auth/rate_limiter.hpp"
#include "database/sqlite.hpp"
#include "http/server.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/device_repository.hpp"
#include "repository/manga_repository.hpp"
#include "repository/page_file_repository.hpp"
#include "repository/pairing_token_repository.hpp"
#include "repository/session_repository.hpp"
#include "storage/storage.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "world.hpp"

namespace korvel::testing {
namespace {

namespace json = boost::json;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Malformed text gives a JSON null instead of an exception, so a comparison with the expected
// object fails and the test can print the body.
json::value parse(const std::string& body) {
  boost::system::error_code ec;
  auto v = json::parse(body, ec);
  return ec ? json::value() : v;
}

::testing::AssertionResult isError(const HttpResponse& r, long status, std::string_view code,
                                   std::string_view message) {
  // Passes only when the status, the code and the message all match. A body without an "error"
  // object is reported with what came back, rather than crashing on a null pointer.
  auto v = parse(r.body);
  const json::object* e = nullptr;
  if (v.is_object())
    if (auto* p = v.get_object().if_contains("error"); p && p->is_object()) e = &p->get_object();
  if (r.status != status || !e || e->at("code") != json::value(code) || e->at("message") != json::value(message))
    return ::testing::AssertionFailure() << "got " << r.status << " " << r.body;
  return ::testing::AssertionSuccess();
}

// The world, its server and one paired client.
class DownloadServer {
 public:
  // Builds the server in the order its parts need: repositories and managers, handlers, router,
  // listening socket, serving thread, and last the client, whose pairing already goes through
  // HTTP. Failures throw because gtest's ASSERT macros cannot be used in a constructor.
  DownloadServer() {
    auto db = w.f.db;
    repository::DeviceRepository devices(db);
    auto manager =
        std::make_shared<auth::Manager>(repository::SessionRepository(db), devices, repository::PairingRepository(db));
    // Has to run before the handle below is taken from w.manager. It creates the manager without
    // starting it, so jobs stay queued until a test calls w.Start().
    w.NewManager();
    // The manager is owned by the world; the handler gets a non-owning handle.
    std::shared_ptr<downloader::Manager> downloads(std::shared_ptr<void>(), w.manager.get());
    auto store = storage::Storage::New(w.library);
    if (!store) throw std::runtime_error(store.error().message);
    api::Handlers h;
    // The same auth manager serves the session check and the auth handler, so a session made by
    // pairing is the one later requests are checked against.
    h.Session = manager;
    h.Auth = std::make_shared<handlers::AuthHandler>(manager, devices, "http://127.0.0.1");
    h.PairingRateLimiter = std::make_shared<auth::RateLimiter>(10, std::chrono::minutes(5));
    h.Download = std::make_shared<handlers::DownloadHandler>(w.jobs, w.registry, downloads, w.log);
    h.Storage = std::make_shared<handlers::StorageHandler>(w.guard, w.log);
    h.Chapter = std::make_shared<handlers::ChapterHandler>(
        w.chapters, w.mangas, std::make_shared<repository::PageFileRepository>(db),
        std::make_shared<storage::Storage>(std::move(*store)), w.log);
    http::ServerOptions opts;
    opts.host = "127.0.0.1";
    // Port 0 lets the system pick a free one, so tests can run side by side. The real address is
    // known only from what Listen returns, and base is built from that.
    opts.port = "0";
    server_ = std::make_unique<http::Server>(opts, app::NewRouter(w.log, "", h, {}), w.log);
    auto addr = server_->Listen();
    if (!addr) throw std::runtime_error(addr.error().message);
    base = "http://" + *addr;
    // The thread holds a bare pointer to the server, so the server has to outlive it. The
    // destructor joins the thread before the members go.
    thread_ = std::thread([s = server_.get()] { (void)s->Serve(); });
    client = std::make_unique<HttpClient>(PairFirstClient(base, "Phone"));
  }
  // The order matters: the client closes first, the shutdown makes Serve return, the join waits
  // for that, and only then does the download manager stop, since the handlers use it while
  // requests are running. w is declared first and so is destroyed last, after the server that
  // points into it.
  ~DownloadServer() {
    client.reset();
    (void)server_->Shutdown(5s);
    if (thread_.joinable()) thread_.join();
    w.Stop();
  }

  // Requests that change something carry the server's own address as Origin, as a page served by
  // it would. Get sends none.
  HttpResponse Post(const std::string& path, const std::string& body) {
    return client->Post(path, body, {{"Origin", base}});
  }
  HttpResponse Put(const std::string& path, const std::string& body) {
    return client->Put(path, body, {{"Origin", base}});
  }
  HttpResponse Delete(const std::string& path) { return client->Delete(path, {{"Origin", base}}); }
  HttpResponse Get(const std::string& path) { return client->Get(path); }

  // Series 10 of source "1" gets chapters 1001..1000+n, each with one page.
  void TenChapters(int n = 10) {
    // The ids start at 1001, apart from chapters 101 and 102 that other tests download. All of
    // them share one page image, since only the job counts matter here.
    std::vector<FakeSuwayomi::Chapter> list;
    for (int c = 1; c <= n; ++c) {
      const int64_t id = 1000 + c;
      list.push_back({id, "Chapitre " + std::to_string(c)});
      w.suwa.SetPages(id, {"/img/101/1"});
    }
    w.suwa.SetChapters(10, list);
  }
  // A job row of series 10 of source "1" in the given state.
  int64_t Row(const std::string& chapter, const std::string& status) {
    // The job is created queued and then moved by the repository's own transitions, not by writing
    // a status directly. "queued" therefore needs no further step.
    auto j = w.Job("1", "10", chapter, "Chapitre " + chapter);
    EXPECT_TRUE(w.jobs->Create({}, j));
    bool ok = true;
    // A job has to be running before it can be completed or failed, so these two pass through here
    // first. A database error counts as false, the same as a transition that did not happen.
    if (status == "running" || status == "completed" || status == "failed")
      ok = w.jobs->MarkRunning({}, j.id).value_or(false);
    if (status == "completed") ok = ok && w.jobs->MarkCompleted({}, j.id);
    if (status == "failed") ok = ok && w.jobs->MarkFailed({}, j.id, "boom");
    // Cancelling starts from queued, without passing through running.
    if (status == "cancelled") ok = bool(w.jobs->Cancel({}, j.id));
    EXPECT_TRUE(ok) << status;
    return j.id;
  }
  // Status of each job of a chapter, oldest first.
  std::vector<std::string> StatusesOf(const std::string& chapter) {
    std::vector<std::string> out;
    // List returns the newest job first, so walking it backwards gives the oldest first, and
    // back() of the result is the latest job of the chapter.
    auto all = w.jobs->List({});
    EXPECT_TRUE(all);
    for (auto it = all->rbegin(); it != all->rend(); ++it)
      if (it->remote_chapter_id == chapter) out.push_back(it->status);
    return out;
  }

  DownloadWorld w;
  std::string base;
  std::unique_ptr<HttpClient> client;

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// The ids are raw JSON put in as they stand, so a test can send "[]", "null" or numbers. An empty
// argument leaves the key out altogether. For example, ["101"] gives
// {"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_ids":["101"]}.
std::string batch(std::string_view ids = "") {
  std::string b = R"({"provider_id":"suwayomi-1","remote_manga_id":"10")";
  if (!ids.empty()) b += std::string(R"(,"remote_chapter_ids":)") + std::string(ids);
  return b + "}";
}

TEST(DownloadEndpoints, BatchCountsWhatIsAlreadyThere) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> rows;  // chapter, status
    std::string ids;                                        // remote_chapter_ids, raw JSON; empty: absent
    std::string answer;
    std::vector<std::string> queuedNow;  // chapters with a new queued job
  };
  // The source lists ten chapters, 1001 to 1010. With three completed and one queued, four are
  // skipped and six queued. A failed or cancelled job does not hold its chapter back, a running
  // one does, hence 2 and 1 in the third row. An id the source does not list counts on neither
  // side.
  const Case cases[] = {
      {"three downloaded and one queued of ten",
       {{"1001", "completed"}, {"1002", "completed"}, {"1003", "completed"}, {"1004", "queued"}},
       "",
       R"({"queued":6,"skipped":4})",
       {"1005", "1006", "1007", "1008", "1009", "1010"}},
      {"a chosen pair, one already completed",
       {{"1002", "completed"}},
       R"(["1002","1003"])",
       R"({"queued":1,"skipped":1})",
       {"1003"}},
      {"failed, cancelled and running jobs",
       {{"1007", "failed"}, {"1008", "cancelled"}, {"1009", "running"}},
       R"(["1007","1008","1009"])",
       R"({"queued":2,"skipped":1})",
       {"1007", "1008"}},
      {"an empty list is the whole series", {}, "[]", R"({"queued":10,"skipped":0})", {"1001", "1010"}},
      {"a null list too", {}, "null", R"({"queued":10,"skipped":0})", {"1005"}},
      {"ids the source does not list", {}, R"(["999"])", R"({"queued":0,"skipped":0})", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new world for each case, as the jobs of one would be counted as skipped in the next.
    DownloadServer s;  // not started: queued jobs stay queued
    s.TenChapters();
    for (const auto& [ch, st] : c.rows) s.Row(ch, st);
    auto r = s.Post("/api/v1/downloads/batch", batch(c.ids));
    EXPECT_EQ(r.status, 201) << r.body;
    // Compared as JSON values, so spacing and key order do not matter, but an extra key would
    // fail: "failed" must be absent when nothing failed.
    EXPECT_EQ(parse(r.body), parse(c.answer)) << r.body;
    for (const auto& ch : c.queuedNow) {
      // A chapter that had failed or been cancelled keeps its old job, so the new one is looked
      // for at the end.
      auto st = s.StatusesOf(ch);
      ASSERT_FALSE(st.empty()) << ch;
      EXPECT_EQ(st.back(), "queued") << ch;
    }
  }
}

TEST(DownloadEndpoints, BatchStopsAtTheFirstFailure) {
  DownloadServer s;
  s.TenChapters();
  // The database refuses the second job: queuing stops there.
  ASSERT_TRUE(s.w.f.db->Acquire().Exec(
      "CREATE TRIGGER refuse BEFORE INSERT ON download_jobs WHEN NEW.remote_chapter_id = '1008' "
      "BEGIN SELECT RAISE(ABORT, 'disk full'); END"));
  // The trigger belongs to the database and not to one connection, so it also holds for the
  // endpoint's insert. It names only 1008, and this row goes in as usual.
  s.Row("1001", "completed");
  // The answer is still 201, because the job for 1003 was created before the failure and stays.
  auto r = s.Post("/api/v1/downloads/batch", batch(R"(["1001","1003","1008","1009"])"));
  EXPECT_EQ(r.status, 201) << r.body;
  // Ten chapters, one queued, one skipped: the other eight count as failed,
  // unwanted ones included.
  EXPECT_EQ(parse(r.body), parse(R"({"queued":1,"skipped":1,"failed":8})")) << r.body;
  // 1009 was asked for and comes after 1008, so a missing job shows that queuing really stopped. A
  // loop that went on would have created one.
  EXPECT_TRUE(s.StatusesOf("1009").empty());
  // The answer holds only counts, so the log is where the failure can be traced.
  EXPECT_TRUE(s.w.sink->Contains("download_batch_enqueue_failed"));
}

TEST(DownloadEndpoints, BatchRefusals) {
  DownloadServer s;
  struct Case {
    std::string body;
    long status;
    std::string code, message;
  };
  // A missing field, an empty one, a wrong type and text that is not JSON share one answer. The
  // provider is looked up only once the body is accepted, hence the separate 404.
  const Case cases[] = {
      {R"({"provider_id":"suwayomi-1"})", 400, "invalid_body", "Il manque la source ou l'identifiant du manga"},
      {R"({"provider_id":"","remote_manga_id":"10"})", 400, "invalid_body",
       "Il manque la source ou l'identifiant du manga"},
      {R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_ids":[1]})", 400, "invalid_body",
       "Il manque la source ou l'identifiant du manga"},
      {"not json", 400, "invalid_body", "Il manque la source ou l'identifiant du manga"},
      {R"({"provider_id":"nope","remote_manga_id":"10"})", 404, "provider_not_found", "Source inconnue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(isError(s.Post("/api/v1/downloads/batch", c.body), c.status, c.code, c.message));
  }
}

TEST(DownloadEndpoints, SingleChapter) {
  DownloadServer s;
  s.TenChapters(3);
  // Gives 1002 an empty name, for the last part of the test.
  s.w.suwa.SetChapters(10, {{1001, "Chapitre 1"}, {1002, ""}});
  auto r =
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"1001"})");
  ASSERT_EQ(r.status, 201) << r.body;
  auto job = parse(r.body).as_object();
  // The keys in their order; manga_id and error_message absent while empty.
  std::vector<std::string> keys;
  // boost::json keeps the keys in the order they were parsed, so this checks the order in the body
  // itself.
  for (const auto& kv : job) keys.emplace_back(kv.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"id", "provider_id", "manga_title", "chapter_name", "status", "progress_current",
                                      "progress_total", "attempts", "created_at", "updated_at"}));
  EXPECT_EQ(job.at("provider_id"), "suwayomi-1");
  EXPECT_EQ(job.at("manga_title"), "Kagurabachi");
  EXPECT_EQ(job.at("chapter_name"), "Chapitre 1");
  EXPECT_EQ(job.at("status"), "queued");
  // Read from the database because the answer does not show these fields: the source's language
  // and name and the remote series id.
  auto stored = s.w.Get(job.at("id").as_int64());
  EXPECT_EQ(stored.source_language, "ja");
  EXPECT_EQ(stored.source_name, "Source A");
  EXPECT_EQ(stored.remote_manga_id, "10");

  // The same chapter again, while its job waits: that job, as if new.
  auto again =
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"1001"})");
  EXPECT_EQ(again.status, 201);
  // The whole body is the same, updated_at included, so asking again did not even touch the
  // waiting job.
  EXPECT_EQ(parse(again.body), parse(r.body));
  EXPECT_EQ(s.StatusesOf("1001").size(), 1u);
  // Running counts too; completed does not.
  ASSERT_TRUE(s.w.jobs->MarkRunning({}, stored.id));
  again =
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"1001"})");
  EXPECT_EQ(parse(again.body).at("id"), job.at("id"));
  ASSERT_TRUE(s.w.jobs->MarkCompleted({}, stored.id));
  again =
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"1001"})");
  EXPECT_EQ(again.status, 201);
  // A completed chapter asked for by itself is downloaded again under a new job. The batch
  // endpoint differs: it skips completed chapters.
  EXPECT_NE(parse(again.body).at("id"), job.at("id"));

  // A chapter without a name.
  auto unnamed =
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"1002"})");
  ASSERT_EQ(unnamed.status, 201) << unnamed.body;
  // The fallback name is built from the remote chapter id.
  EXPECT_EQ(parse(unnamed.body).at("chapter_name"), "Chapter 1002");
}

TEST(DownloadEndpoints, SingleChapterRefusals) {
  DownloadServer s;
  const std::string missing = "Il manque la source, le manga ou le chapitre";
  struct Case {
    std::string name, body;
    long status;
    std::string code, message;
    std::string fakeOp;  // an operation the stand-in server fails
  };
  // The checks run in the order of the rows: body, provider, then the source. The last two rows
  // ask for the same chapter and differ only in which source call fails, so each call has its own
  // message with the 502.
  const Case cases[] = {
      {"empty chapter id", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":""})", 400,
       "invalid_body", missing},
      {"no body", "", 400, "invalid_body", missing},
      {"wrong kind", R"({"provider_id":1,"remote_manga_id":"10","remote_chapter_id":"101"})", 400, "invalid_body",
       missing},
      {"unknown provider", R"({"provider_id":"suwayomi-9","remote_manga_id":"10","remote_chapter_id":"101"})", 404,
       "provider_not_found", "Source inconnue"},
      {"chapter the source does not list",
       R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"777"})", 404, "chapter_not_found",
       "Chapitre inconnu de cette source"},
      {"series refused by the source",
       R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"101"})", 502, "source_error",
       "La source n'a pas pu fournir ce manga", "MangaByID"},
      {"chapters refused by the source",
       R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"101"})", 502, "source_error",
       "La source n'a pas pu fournir les chapitres", "ChaptersByMangaID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one server, and a failure set for one row would otherwise still be there for
    // the next.
    s.w.suwa.ClearBehaviours();
    if (!c.fakeOp.empty()) {
      FakeSuwayomi::Behaviour b;
      b.errors = {"source unreachable"};
      s.w.suwa.SetBehaviour(c.fakeOp, b);
    }
    EXPECT_TRUE(isError(s.Post("/api/v1/downloads", c.body), c.status, c.code, c.message));
  }
  // Checked once after the loop: a job left behind by a refused request of any row would show
  // here.
  EXPECT_TRUE(s.w.jobs->List({})->empty());
}

TEST(DownloadEndpoints, ListRetryCancelAndHistory) {
  DownloadServer s;
  // One job in each state. The order of creation matters: the list is newest first, so these five
  // come back reversed and the failed one, created second, is at index 3.
  const int64_t done = s.Row("1001", "completed");
  const int64_t failed = s.Row("1002", "failed");
  const int64_t cancelled = s.Row("1003", "cancelled");
  const int64_t running = s.Row("1004", "running");
  const int64_t queued = s.Row("1005", "queued");

  auto list = s.Get("/api/v1/downloads");
  ASSERT_EQ(list.status, 200);
  auto rows = parse(list.body).at("downloads").as_array();
  ASSERT_EQ(rows.size(), 5u);
  EXPECT_EQ(rows[0].at("id").as_int64(), queued);  // newest first
  EXPECT_EQ(rows[4].at("id").as_int64(), done);
  EXPECT_EQ(rows[3].at("error_message"), "boom");

  EXPECT_TRUE(isError(s.Post("/api/v1/downloads/abc/retry", ""), 400, "invalid_id", "Identifiant invalide"));
  EXPECT_TRUE(isError(s.Post("/api/v1/downloads/abc/cancel", ""), 400, "invalid_id", "Identifiant invalide"));
  // Unknown ids change nothing and still answer 204.
  EXPECT_EQ(s.Post("/api/v1/downloads/424242/retry", "").status, 204);
  EXPECT_EQ(s.Post("/api/v1/downloads/424242/cancel", "").status, 204);

  // Cancel touches only a queued job; retry only a failed or cancelled one.
  for (auto id : {done, running, queued})
    EXPECT_EQ(s.Post(fmt::format("/api/v1/downloads/{}/cancel", id), "").status, 204);
  // Of the three jobs only the queued one changes. The other two keep their state although the
  // answer was 204 for them as well.
  EXPECT_EQ(s.w.Get(done).status, "completed");
  EXPECT_EQ(s.w.Get(running).status, "running");
  EXPECT_EQ(s.w.Get(queued).status, "cancelled");
  // The job held in "queued" was cancelled just above and is left out here on purpose: it has to
  // stay cancelled for the history step.
  for (auto id : {done, running, failed, cancelled})
    EXPECT_EQ(s.Post(fmt::format("/api/v1/downloads/{}/retry", id), "").status, 204);
  EXPECT_EQ(s.w.Get(done).status, "completed");
  EXPECT_EQ(s.w.Get(running).status, "running");
  EXPECT_EQ(s.w.Get(failed).status, "queued");
  // A retry also clears the old error, so the job does not wait in the queue with "boom" attached.
  EXPECT_EQ(s.w.Get(failed).error_message, "");
  EXPECT_EQ(s.w.Get(cancelled).status, "queued");

  // History: the finished rows go (completed and the cancelled one), queued and running stay.
  auto cleared = s.Delete("/api/v1/downloads/history");
  ASSERT_EQ(cleared.status, 200);
  // The two removed are the completed job and the one cancelled through the endpoint. Three stay:
  // the running job and the two that the retry put back in the queue.
  EXPECT_EQ(parse(cleared.body), parse(R"({"removed":2})"));
  auto left = parse(s.Get("/api/v1/downloads").body).at("downloads").as_array();
  // A set drops duplicates, so the number of rows is checked separately.
  std::set<std::string> statuses;
  for (const auto& j : left) statuses.insert(std::string(j.at("status").as_string()));
  EXPECT_EQ(left.size(), 3u);
  EXPECT_EQ(statuses, (std::set<std::string>{"queued", "running"}));
}

TEST(DownloadEndpoints, QueuedJobsRunAndTheListShowsThem) {
  DownloadServer s;
  s.w.Start();
  auto r = s.Post("/api/v1/downloads/batch", batch(R"(["101","102"])"));
  EXPECT_EQ(parse(r.body), parse(R"({"queued":2,"skipped":0})"));
  // The batch answer gives counts and no ids, so the jobs to wait for come from the repository.
  auto queued = s.w.jobs->List({});
  ASSERT_TRUE(queued);
  for (const auto& j : *queued) s.w.WaitFor(j.id, "completed");
  auto rows = parse(s.Get("/api/v1/downloads").body).at("downloads").as_array();
  ASSERT_EQ(rows.size(), 2u);
  for (const auto& j : rows) {
    EXPECT_EQ(j.at("status"), "completed");
    EXPECT_EQ(j.at("progress_current"), 3);
    EXPECT_EQ(j.at("progress_total"), 3);
    // The new job's answer has no manga_id. It is filled in once the chapter belongs to a series
    // of the library.
    EXPECT_GT(j.at("manga_id").as_int64(), 0);
  }
  // Once downloaded, a batch of the whole series skips them.
  r = s.Post("/api/v1/downloads/batch", batch());
  // The series has three chapters in this world: the two just completed are skipped and the third
  // is queued.
  EXPECT_EQ(parse(r.body), parse(R"({"queued":1,"skipped":2})"));
}

TEST(StorageEndpoints, ReadAndSetTheMinimum) {
  DownloadServer s;
  s.w.guard->SetMinFreeMBFn(nullptr);  // the stored setting, as in production
  auto r = s.Get("/api/v1/storage");
  ASSERT_EQ(r.status, 200);
  auto st = parse(r.body).as_object();
  std::vector<std::string> keys;
  for (const auto& kv : st) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"free_bytes", "min_free_mb", "blocked"}));
  // The value before anything has been stored.
  EXPECT_EQ(st.at("min_free_mb"), 2048);
  // Read as a double because the parsed number may be held as a signed, unsigned or floating kind,
  // and to_number converts from each of them.
  EXPECT_GT(st.at("free_bytes").to_number<double>(), 0);

  struct Case {
    std::string body;
    long status;
    std::string code, message;
  };
  // The first two rows lie one step outside the accepted range of 0 to 1000000000, whose two ends
  // are accepted further down. A value of the wrong type, 1.5 included, is answered as if it were
  // missing, not as out of range.
  const Case refused[] = {
      {R"({"min_free_mb":-1})", 400, "invalid_threshold", "Seuil invalide"},
      {R"({"min_free_mb":1000000001})", 400, "invalid_threshold", "Seuil invalide"},
      {"{}", 400, "invalid_body", "min_free_mb manquant"},
      {R"({"min_free_mb":null})", 400, "invalid_body", "min_free_mb manquant"},
      {R"({"min_free_mb":"512"})", 400, "invalid_body", "min_free_mb manquant"},
      {R"({"min_free_mb":1.5})", 400, "invalid_body", "min_free_mb manquant"},
      {"[", 400, "invalid_body", "min_free_mb manquant"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.body);
    EXPECT_TRUE(isError(s.Put("/api/v1/storage", c.body), c.status, c.code, c.message));
  }
  // The upper end, about a petabyte, is more than the test machine's disk has free, so downloads
  // must be blocked.
  r = s.Put("/api/v1/storage", R"({"min_free_mb":1000000000})");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parse(r.body).at("min_free_mb"), 1000000000);
  EXPECT_EQ(parse(r.body).at("blocked"), true);
  // With a minimum of 0 the free space cannot be below it, so the block is lifted at once.
  r = s.Put("/api/v1/storage", R"({"min_free_mb":0})");
  EXPECT_EQ(parse(r.body).at("min_free_mb"), 0);
  EXPECT_EQ(parse(r.body).at("blocked"), false);
  // A separate read shows that the value was kept and not just repeated in the answer to the PUT.
  EXPECT_EQ(parse(s.Get("/api/v1/storage").body).at("min_free_mb"), 0);
}

TEST(DownloadEndpoints, NeedASession) {
  DownloadServer s;
  HttpClient stranger(s.base);
  // The Origin is the server's own, so the 401 is about the missing session. The retry names a job
  // that does not exist, which would give 204 to a paired client: the session is checked first.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/downloads"},
                                                                              {"POST", "/api/v1/downloads/batch"},
                                                                              {"GET", "/api/v1/storage"},
                                                                              {"DELETE", "/api/v1/downloads/history"},
                                                                              {"POST", "/api/v1/downloads/1/retry"}}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(stranger.Do(method, path, {{"Origin", s.base}}).status, 401);
  }
}

// A download into a series whose pages are being read never disturbs them.
TEST(DownloadEndpoints, ReaderKeepsItsPagesWhileADownloadLandsInTheSeries) {
  DownloadServer s;
  s.w.Start();
  auto first = parse(
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"101"})")
          .body);
  // The finished job carries the id of the library series, which leads to the chapter and its
  // pages.
  auto done = s.w.WaitFor(first.at("id").as_int64(), "completed");
  auto chapters = s.w.chapters->ListByManga({}, done.manga_id);
  ASSERT_TRUE(chapters);
  ASSERT_EQ(chapters->size(), 1u);
  const std::string pagesPath = fmt::format("/api/v1/chapters/{}/pages", chapters->front().ID);
  auto pages = s.Get(pagesPath);
  ASSERT_EQ(pages.status, 200) << pages.body;
  // What the reader sees before the other downloads start. Later reads are compared with these
  // bytes.
  std::vector<std::pair<std::string, std::string>> served;  // url, bytes
  // Kept in a variable because the loop walks an array inside it. In a temporary, the array would
  // be gone before the first turn.
  const auto pageList = parse(pages.body);
  for (const auto& p : pageList.at("pages").as_array()) {
    std::string url(p.at("url").as_string());
    auto img = s.Get(url);
    ASSERT_EQ(img.status, 200);
    served.emplace_back(url, img.body);
  }
  ASSERT_EQ(served.size(), 3u);

  // The same chapter again (it lands beside it as "-2") and the next one, one
  // of whose pages is slow: the reader turns pages all the while.
  FakeSuwayomi::Behaviour slow;
  // Holds the second download open for 300 ms, so that the reader's loop has time to overlap with
  // it.
  slow.delay = 300ms;
  s.w.suwa.SetBehaviour("GET /img/102/2", slow);
  // The first job is completed, so this makes a new job instead of returning the old one.
  auto again = parse(
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"101"})")
          .body);
  auto next = parse(
      s.Post("/api/v1/downloads", R"({"provider_id":"suwayomi-1","remote_manga_id":"10","remote_chapter_id":"102"})")
          .body);
  // A failed job counts as finished too. The loop then ends at once and the checks after it print
  // the error, instead of reading on for 30 seconds.
  auto finished = [&](const json::value& job) {
    auto st = s.w.Get(job.at("id").as_int64()).status;
    return st == "completed" || st == "failed";
  };
  int turns = 0;
  // Each pass reads all the pages before looking at the jobs. The break skips the increment, so
  // turns counts only the passes that ended with a download still unfinished.
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until; ++turns) {
    for (const auto& [url, bytes] : served) {
      auto img = s.Get(url);
      ASSERT_EQ(img.status, 200) << url;
      ASSERT_EQ(img.body, bytes) << url;
    }
    if (finished(again) && finished(next)) break;
  }
  EXPECT_EQ(s.w.Get(again.at("id").as_int64()).status, "completed") << s.w.Get(again.at("id").as_int64()).error_message;
  EXPECT_EQ(s.w.Get(next.at("id").as_int64()).status, "completed") << s.w.Get(next.at("id").as_int64()).error_message;
  // Zero would mean that both downloads were over by the end of the first pass, and the test would
  // have shown little about reading during a download.
  EXPECT_GT(turns, 0);
  // The second copy gets a folder of its own, so the files being read are not overwritten.
  EXPECT_TRUE(fs::is_directory(fs::path(s.w.library) / "Kagurabachi" / "Chapitre 1-2"));
  EXPECT_EQ(s.Get(pagesPath).body, pages.body);  // the same pages, the same ids
  // One more read of each page after both downloads have landed, since the last pass may have
  // begun before that.
  for (const auto& [url, bytes] : served) EXPECT_EQ(s.Get(url).body, bytes);
}

}  // namespace
}  // namespace korvel::testing
