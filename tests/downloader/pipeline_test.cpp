/*
 * Runs the chapter pipeline and its page client over loopback HTTP into a temporary library
 * folder. Pipeline tests put sample images on a server, call Run, then compare the returned path
 * or error with what is on disk, both in the series folders and in the staging folder .kr-tmp.
 * Client tests skip the pipeline and call FetchPage with a destination file of their own. Where
 * the requests themselves matter, a TestServer handler notes them in a Recorder that the test
 * reads once the call has returned.
 */
#include "downloader/pipeline.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "downloader/client.hpp"
#include "httpclient/client.hpp"
#include "samples.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/temp_dir.hpp"
#include "support/test_server.hpp"

namespace korvel::downloader {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeSuwayomi;
using testing::ReadFile;
using testing::SampleImage;

// Entries of a folder, by name.
std::set<std::string> names(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  // With the error_code overload a folder that can't be opened gives an empty set instead of an
  // exception. Absent and empty look the same here, so tests that need the difference also ask
  // fs::exists.
  for (const auto& e : fs::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// Members are destroyed in reverse order, so the pipeline and client go before the folder and the
// image server they work with. Keep the two of them last.
struct Fixture {
  FakeSuwayomi images;  // the loopback image server
  testing::TempDir lib;
  std::shared_ptr<Client> client;
  std::unique_ptr<Pipeline> pipeline;

  explicit Fixture(ClientOptions opts = quick()) {
    client = std::make_shared<Client>(std::make_shared<const httpclient::Client>(), opts);
    pipeline = std::make_unique<Pipeline>(client, lib.Str());
  }
  // Short waits between attempts: what is tested is that there are three.
  static ClientOptions quick() {
    // There is one attempt more than there are waits: two waits give three attempts, and an empty
    // list gives a single one.
    ClientOptions o;
    o.retry_waits = {10ms, 20ms};
    return o;
  }
  source::RemotePage page(int index, const std::string& path, std::string body = {}) {
    // The type is image/jpeg even when the body is a PNG or WebP sample, so a page stored as .png
    // got that name from its bytes. An empty body registers nothing and only builds the address.
    if (!body.empty()) images.SetFile(path, "image/jpeg", std::move(body));
    return {index, images.BaseURL() + path, {}, ""};
  }
  // Pages with the sample of each suffix in turn, at /c/<n> plus the URL suffix.
  std::vector<source::RemotePage> pages(int n, const std::vector<std::string>& formats, std::string urlSuffix = "") {
    std::vector<source::RemotePage> out;
    // Indexes start at 0 and paths at 1. With three formats, page 0 is /c/1 with the first, page 1
    // is /c/2 with the second, and page 3 is back at the first.
    for (int i = 0; i < n; ++i)
      out.push_back(page(i, "/c/" + std::to_string(i + 1) + urlSuffix, SampleImage(formats[i % formats.size()])));
    return out;
  }
  std::set<std::string> staging() { return names(lib / ".kr-tmp"); }
};

TEST(Pipeline, StoresPagesUnderTheirRealFormats) {
  Fixture f;
  // Twelve pages whose URLs carry no extension, of three formats.
  auto pages = f.pages(12, {".jpg", ".png", ".webp"});
  std::mutex mu;
  std::set<int> seen;
  int total = 0;
  auto progress = [&](int done, int of) {
    // The lock lets progress be called from several threads at once. The checks after Run read
    // without it, which holds only as long as no call to progress outlives Run.
    std::lock_guard l(mu);
    seen.insert(done);
    total = of;
  };
  auto r = f.pipeline->Run({}, "Blue Lock", "Chapter 1", progress, pages);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(r->path, "Blue Lock/Chapter 1");
  EXPECT_EQ(r->pages, 12);
  EXPECT_EQ(total, 12);
  // The set drops repeats and order, so twelve entries topped by 12 mean that, counting from 1,
  // each value was reported, in whatever order the calls came.
  EXPECT_EQ(seen.size(), 12u);
  EXPECT_EQ(*seen.rbegin(), 12);

  std::set<std::string> want;
  const char* ext[] = {".jpg", ".png", ".webp"};
  // File numbers are the index plus one, so the format is picked with i - 1: file 5 is index 4,
  // and 4 % 3 = 1 gives 0005.png.
  for (int i = 1; i <= 12; ++i) want.insert(fmt::format("{:04d}{}", i, ext[(i - 1) % 3]));
  EXPECT_EQ(names(f.lib / "Blue Lock" / "Chapter 1"), want);
  EXPECT_EQ(ReadFile(f.lib / "Blue Lock" / "Chapter 1" / "0002.png"), SampleImage(".png"));
  // The staging root stays, empty; nothing else came into the library.
  EXPECT_TRUE(f.staging().empty());
  EXPECT_EQ(names(f.lib.Path()), (std::set<std::string>{".kr-tmp", "Blue Lock"}));
}

TEST(Pipeline, URLExtensionKeptOnlyWhenItAgrees) {
  Fixture f;
  // Page 1 ends up as .jpg and page 2 as .jpeg though both are JPEG: the query string leaves the
  // first without a usable extension, so it gets the format's own, while the second keeps the one
  // in its URL.
  std::vector<source::RemotePage> pages = {
      f.page(0, "/e/1.webp", SampleImage(".webp")), f.page(1, "/e/2.jpeg?size=large", SampleImage(".jpg")),
      f.page(2, "/e/3.jpeg", SampleImage(".jpg")), f.page(3, "/e/4.jpg", SampleImage(".png")),  // a PNG served as .jpg
  };
  auto r = f.pipeline->Run({}, "S", "C", nullptr, pages);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(names(f.lib / "S" / "C"), (std::set<std::string>{"0001.webp", "0002.jpg", "0003.jpeg", "0004.png"}));
}

TEST(Pipeline, PageMissingThreeTimesFailsTheChapterAfterTheOthers) {
  Fixture f;
  auto pages = f.pages(5, {".jpg"});
  pages[3].image_url = f.images.BaseURL() + "/missing/4";  // 404 every time
  std::atomic<int> done{0};
  auto r = f.pipeline->Run(
      {}, "S", "Chapter 9", [&](int, int) { ++done; }, pages);
  ASSERT_FALSE(r);
  // The number in the message is the page's index, counted from 0, so "page 3" is the fourth page,
  // the one sent to /missing/4.
  EXPECT_EQ(r.error().message, "chapter download failed: page 3: unexpected status 404");
  EXPECT_EQ(done.load(), 4);  // the other pages were still fetched
  EXPECT_TRUE(f.staging().empty());
  EXPECT_FALSE(fs::exists(f.lib / "S" / "Chapter 9"));
}

TEST(Pipeline, ErrorPageServedWithStatus200IsNoImage) {
  Fixture f;
  auto pages = f.pages(3, {".png"});
  // This has to follow pages(), which puts a PNG on the same path. /c/2 belongs to index 1, hence
  // "page 1" in the message.
  f.images.SetFile("/c/2", "text/html", "<!DOCTYPE html><html><body>Chapitre supprimé</body></html>");
  auto r = f.pipeline->Run({}, "S", "C", nullptr, pages);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chapter download failed: page 1: not a valid image: format non reconnu");
  EXPECT_TRUE(f.staging().empty());
  EXPECT_FALSE(fs::exists(f.lib / "S" / "C"));
}

TEST(Pipeline, SvgPageIsRefused) {
  Fixture f;
  auto pages = f.pages(2, {".jpg"});
  // The raw string needs its own delimiter because alert(1)" contains the two characters that
  // would end a plain one.
  f.images.SetFile("/c/1", "image/svg+xml", R"svg(<svg xmlns="http://www.w3.org/2000/svg" onload="alert(1)"/>)svg");
  auto r = f.pipeline->Run({}, "S", "C", nullptr, pages);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message.find("not a valid image"), std::string::npos) << r.error().message;
}

TEST(Pipeline, SameChapterNameGetsTheNextFreeSuffix) {
  Fixture f;
  auto pages = f.pages(2, {".jpg"});
  std::vector<std::string> paths;
  // The first run takes the plain name, the second finds it taken and gets -2, the third gets -3.
  // Callers must use the path that Run returns, not the names they passed in.
  for (int i = 0; i < 3; ++i) {
    auto r = f.pipeline->Run({}, "One Piece", "Chapitre 1", nullptr, pages);
    ASSERT_TRUE(r) << r.error().message;
    paths.push_back(r->path);
  }
  EXPECT_EQ(paths,
            (std::vector<std::string>{"One Piece/Chapitre 1", "One Piece/Chapitre 1-2", "One Piece/Chapitre 1-3"}));
  // The first chapter's files were never touched by the later runs.
  EXPECT_EQ(names(f.lib / "One Piece" / "Chapitre 1"), (std::set<std::string>{"0001.jpg", "0002.jpg"}));
}

TEST(Pipeline, TwoRunsOfOneChapterAtOnceEachGetTheirOwnFolder) {
  Fixture f;
  auto pages = f.pages(4, {".png"});
  // Both results need a value before the runs assign them, and an error makes a run that never
  // assigned its result fail the ASSERT below. The thread writes a, so a is read only after join.
  Result<ChapterFiles> a = Errorf("not run"), b = Errorf("not run");
  std::thread t([&] { a = f.pipeline->Run({}, "S", "C", nullptr, pages); });
  b = f.pipeline->Run({}, "S", "C", nullptr, pages);
  t.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  // Either run may claim the plain name first, so the two paths are compared as a set.
  EXPECT_EQ((std::set<std::string>{a->path, b->path}), (std::set<std::string>{"S/C", "S/C-2"}));
  EXPECT_EQ(names(f.lib / "S" / "C").size(), 4u);
  EXPECT_EQ(names(f.lib / "S" / "C-2").size(), 4u);
}

TEST(Pipeline, NamesFromTheSourceStayInsideTheLibrary) {
  Fixture f;
  auto pages = f.pages(1, {".jpg"});
  auto r = f.pipeline->Run({}, "../../escape", "../chapter/..", nullptr, pages);
  ASSERT_TRUE(r) << r.error().message;
  // Two plain names: a series folder and a chapter folder in it.
  const auto slash = r->path.find('/');
  ASSERT_NE(slash, std::string::npos);
  const std::string series = r->path.substr(0, slash), chapter = r->path.substr(slash + 1);
  for (const auto& part : {series, chapter}) {
    SCOPED_TRACE(part);
    EXPECT_EQ(part.find('/'), std::string::npos);
    EXPECT_NE(part, "..");
    EXPECT_NE(part.front(), '.');
  }
  EXPECT_TRUE(fs::is_directory(f.lib / series / chapter));
  // Comparing the whole listing also catches a stray folder created next to the series.
  EXPECT_EQ(names(f.lib.Path()), (std::set<std::string>{".kr-tmp", series}));
  EXPECT_EQ(names(f.lib.Path().parent_path()).count("escape"), 0u);
}

TEST(Pipeline, NoPagesIsAnError) {
  Fixture f;
  auto r = f.pipeline->Run({}, "S", "C", nullptr, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "chapter has no pages");
  // The empty list is refused before a series folder is made.
  EXPECT_FALSE(fs::exists(f.lib / "S"));
}

TEST(Pipeline, CancelledMidChapterLeavesNothingBehind) {
  Fixture f;
  auto pages = f.pages(4, {".jpg"});
  FakeSuwayomi::Behaviour slow;
  // This outlasts the stopper's loop, whose 3000 sleeps of 10 ms come to roughly 30 s, so the
  // third page can't finish before the cancel.
  slow.delay = 60s;
  f.images.SetBehaviour("GET /c/3", slow);
  auto ctx = util::Context().WithCancel();
  std::atomic<int> done{0};
  std::thread stopper([&] {
    // Once every other page is in, only the slow one is still being fetched.
    for (int i = 0; i < 3000 && done.load() < 3; ++i) std::this_thread::sleep_for(10ms);
    // Reached even when the count never gets to 3, so a run that stalls is still cancelled and the
    // test ends.
    ctx.Cancel();
  });
  auto r = f.pipeline->Run(
      ctx, "S", "C", [&](int, int) { ++done; }, pages);
  // Join before the first ASSERT: a failed ASSERT returns from the test, and destroying a thread
  // that is still joinable terminates the program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled)) << r.error().message;
  EXPECT_TRUE(f.staging().empty());
  EXPECT_FALSE(fs::exists(f.lib / "S" / "C"));
}

TEST(Pipeline, RemovesStagingFoldersLeftByACrash) {
  Fixture f;
  f.lib.Write(".kr-tmp/job-abc123/0001.part", "half a page");
  f.lib.Write(".kr-tmp/job-def456/0001.jpg", SampleImage(".jpg"));
  f.lib.Write(".kr-tmp/notes.txt", "not ours to remove");
  f.lib.Write("Series/Chapter 1/0001.jpg", SampleImage(".jpg"));
  auto removed = f.pipeline->RemoveLeftovers();
  ASSERT_TRUE(removed) << removed.error().message;
  // The count is of job folders, not of the files in them, and notes.txt is neither counted nor
  // removed.
  EXPECT_EQ(*removed, 2);
  EXPECT_EQ(f.staging(), (std::set<std::string>{"notes.txt"}));
  EXPECT_TRUE(fs::exists(f.lib / "Series/Chapter 1/0001.jpg"));

  Fixture empty;  // no staging root at all
  // The fallback of -1 keeps an error apart from a successful call that found nothing to remove.
  EXPECT_EQ(empty.pipeline->RemoveLeftovers().value_or(-1), 0);
}

// Pages from the real HTTP server, whose handler sees every request.
struct Recorder {
  // Guards the fields below, which handlers change on the server's threads. Tests read them
  // without it, but only after the requests have been answered.
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, int> hits;
  std::vector<http::Headers> heads;
  int inFlight = 0, maxInFlight = 0;
};

TEST(Client, ThreeAttemptsWithTheHeadersOfThePage) {
  auto rec = std::make_shared<Recorder>();
  const std::string png = SampleImage(".png");
  testing::TestServer srv([rec, png](http::Request& r) {
    int n;
    {
      std::lock_guard l(rec->mu);
      n = ++rec->hits[r.path];
      rec->heads.push_back(r.headers);
    }
    // Requests 1 and 2 get a 503 and the third gets the image, which is the last attempt that the
    // two waits of quick() allow.
    if (r.path == "/flaky" && n < 3) return http::Response::Text(503, "busy");
    if (r.path == "/down") return http::Response::Text(500, "down");
    return http::Response::Text(200, png, "image/png");
  });
  Fixture f;
  // The fetch has to succeed despite the last two headers: one that can't be sent must not fail
  // the page.
  source::RemotePage p{7,
                       srv.BaseURL() + "/flaky",
                       {{"x-api-key", "k1"}, {"bad header", "x"}, {"X-Inject", "a\r\nB: c"}},
                       "https://source.example/read/1"};
  const std::string dest = (f.lib / "page").string();
  ASSERT_TRUE(f.client->FetchPage({}, p, dest));
  EXPECT_EQ(ReadFile(dest), png);
  EXPECT_EQ(rec->hits["/flaky"], 3);
  // The last entry belongs to the third attempt, so these checks also show that a retry carries
  // the page's headers.
  const auto& h = rec->heads.back();
  EXPECT_EQ(h.Get("X-Api-Key"), "k1");
  EXPECT_EQ(h.Get("Referer"), "https://source.example/read/1");
  EXPECT_EQ(h.Get("User-Agent"), "Korvel/0.1");
  EXPECT_EQ(h.Get("X-Inject"), "");  // a value that would add a line is not sent
  EXPECT_EQ(h.Get("B"), "");

  // A source that names its own User-Agent keeps it.
  p.image_url = srv.BaseURL() + "/ok";
  p.headers = {{"user-agent", "Mozilla/5.0 (source)"}};
  ASSERT_TRUE(f.client->FetchPage({}, p, dest));
  EXPECT_EQ(rec->heads.back().Get("User-Agent"), "Mozilla/5.0 (source)");

  // Three failures: the page's index and the last status.
  p.image_url = srv.BaseURL() + "/down";
  auto r = f.client->FetchPage({}, p, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "page 7: unexpected status 500");
  // Hits are counted per path, so the earlier requests to /flaky and /ok don't add to this number.
  EXPECT_EQ(rec->hits["/down"], 3);

  // The waits between attempts are one and two seconds unless told otherwise.
  EXPECT_EQ(ClientOptions{}.retry_waits, (std::vector<std::chrono::milliseconds>{1s, 2s}));
}

TEST(Client, CanonicalHeaderNames) {
  // The first letter and each letter after a hyphen become upper case and the others lower case. A
  // name with a space comes back unchanged.
  EXPECT_EQ(CanonicalHeaderName("x-api-key"), "X-Api-Key");
  EXPECT_EQ(CanonicalHeaderName("REFERER"), "Referer");
  EXPECT_EQ(CanonicalHeaderName("user-AGENT"), "User-Agent");
  EXPECT_EQ(CanonicalHeaderName("with space"), "with space");
}

TEST(Client, EmptyBodyIsAFailure) {
  testing::TestServer srv([](http::Request&) { return http::Response::Text(200, "", "image/png"); });
  Fixture f;
  // Status 200 and an image type aren't enough: a body without bytes fails in the client itself,
  // before any look at the format.
  auto r = f.client->FetchPage({}, {0, srv.BaseURL() + "/p", {}, ""}, (f.lib / "p").string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "page 0: empty response body");
}

// A body that never ends, sent without a length.
class Endless : public http::StreamBody {
 public:
  explicit Endless(std::shared_ptr<std::atomic<size_t>> sent) : sent_(std::move(sent)) {}
  // Nothing to wake: Poll has its next chunk ready each time it is called, so the server never has
  // to wait for one.
  void SetWaker(std::function<void()>) override {}
  std::optional<std::string> Poll() override {
    // The bound is twice the 256 MiB that PageSizeIsCapped tolerates, so a client that read
    // everything would end the transfer but fail that check.
    if (*sent_ > (size_t{512} << 20)) return std::nullopt;
    *sent_ += 64 * 1024;
    return std::string(64 * 1024, 'x');
  }
  void Close() override {}

 private:
  std::shared_ptr<std::atomic<size_t>> sent_;
};

TEST(Client, PageSizeIsCapped) {
  auto sent = std::make_shared<std::atomic<size_t>>(0);
  const std::string png = SampleImage(".png");
  testing::TestServer srv([sent, png](http::Request& r) {
    if (r.path == "/declared") return http::Response::Text(200, png + std::string(2 << 20, 'x'), "image/png");
    http::Response res(200);
    res.headers.Set("Content-Type", "image/png");
    res.stream = std::make_shared<Endless>(sent);
    return res;
  });
  ClientOptions o = Fixture::quick();
  // A second attempt would add its own chunks to the shared counter, and the limit on sent below
  // is meant for one transfer.
  o.retry_waits = {};  // one attempt
  o.max_page_bytes = 1 << 20;
  Fixture f(o);
  const std::string dest = (f.lib / "p").string();
  // Announced too large: refused before any byte is written.
  auto r = f.client->FetchPage({}, {0, srv.BaseURL() + "/declared", {}, ""}, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "page 0: page larger than 1048576 bytes");
  EXPECT_FALSE(fs::exists(dest));
  // No length: the transfer stops once past the cap.
  r = f.client->FetchPage({}, {1, srv.BaseURL() + "/endless", {}, ""}, dest);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "page 1: page larger than 1048576 bytes");
  // The file cut short stays at dest after the failure. file_size throws if it is missing, so this
  // line depends on that too.
  EXPECT_LE(fs::file_size(dest), size_t{1} << 20);
  // The limit is far above the 1 MiB cap because socket buffers can take in chunks that the client
  // never reads.
  EXPECT_LT(sent->load(), size_t{256} << 20);  // the server was not made to send it all
  EXPECT_EQ(ClientOptions{}.max_page_bytes, size_t{64} << 20);
}

TEST(Pipeline, AtMostThreePagesAtOnce) {
  auto rec = std::make_shared<Recorder>();
  const std::string jpg = SampleImage(".jpg");
  http::ServerOptions so;
  // With more workers than the expected three, the limit that shows is the pipeline's and not the
  // server's.
  so.workers = 8;
  testing::TestServer srv(
      [rec, jpg](http::Request&) {
        std::unique_lock l(rec->mu);
        rec->maxInFlight = std::max(rec->maxInFlight, ++rec->inFlight);
        rec->cv.notify_all();
        // The first requests wait for a third to arrive: with fewer at once
        // this waits out its bound, with more the maximum shows it.
        rec->cv.wait_for(l, 5s, [&] { return rec->maxInFlight >= 3; });
        --rec->inFlight;
        return http::Response::Text(200, jpg, "image/jpeg");
      },
      so);
  Fixture f;
  std::vector<source::RemotePage> pages;
  for (int i = 0; i < 9; ++i) pages.push_back({i, srv.BaseURL() + "/p/" + std::to_string(i), {}, ""});
  auto r = f.pipeline->Run({}, "S", "C", nullptr, pages);
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(rec->maxInFlight, 3);
}

}  // namespace
}  // namespace korvel::downloader
