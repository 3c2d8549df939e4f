// CBZ import and the integrity check through the real korvel binary with a
// paired session: the endpoints and their errors, an upload far slower than
// the whole-request limit, a kill -9 in the middle of a confirmation, and the
// leftovers cleared at the next start.
#include <gtest/gtest.h>
#include <signal.h>
#include <zlib.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vips/vips8>

#include <fmt/format.h>

#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using korvel::testing::HttpClient;
using korvel::testing::HttpResponse;
using korvel::testing::RawConnection;
using korvel::testing::ServerProcess;
using korvel::testing::TempDir;
using korvel::testing::ZipSpec;

namespace {

// The test process needs libvips for its own page images; the server runs as a separate process.
class Vips : public ::testing::Environment {
 public:
  void SetUp() override { ASSERT_EQ(VIPS_INIT("test_import_api"), 0); }
};
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new Vips);

// An all-black RGB page that is still a real PNG. The buffer belongs to GLib, so it is copied
// before g_free.
std::string png(int w, int h) {
  void* buf = nullptr;
  size_t len = 0;
  vips::VImage::black(w, h, vips::VImage::option()->set("bands", 3)).write_to_buffer(".png", &buf, &len);
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// WriteZip writes to a path, so the archive passes through a temporary folder and is read back
// before that folder goes out of scope.
std::string zipBytes(const ZipSpec& spec) {
  TempDir d;
  korvel::testing::WriteZip(d / "a.zip", spec);
  return korvel::testing::ReadFile(d / "a.zip");
}

// Must be the same in the Content-Type header and in the body. The delimiters in the body add two
// dashes in front, and the last one two more behind.
constexpr std::string_view kBoundary = "KorvelTestBoundary";

// Builds a form with a single file part. The data is appended as raw bytes, since an archive can
// contain any byte value, zero included.
std::string multipart(std::string_view field, std::string_view filename, std::string_view data) {
  return fmt::format(
             "--{}\r\nContent-Disposition: form-data; name=\"{}\"; filename=\"{}\"\r\n"
             "Content-Type: application/zip\r\n\r\n",
             kBoundary, field, filename) +
         std::string(data) + fmt::format("\r\n--{}--\r\n", kBoundary);
}

// The field name is a parameter so that a test can send a good archive under a name the server
// does not look for.
HttpResponse upload(HttpClient& c, std::string_view filename, std::string_view data,
                    std::string_view field = "archive") {
  return c.Post("/api/v1/import", multipart(field, filename, data),
                {{"Content-Type", fmt::format("multipart/form-data; boundary={}", kBoundary)}});
}

json::value body(const HttpResponse& r) { return json::parse(r.body); }
// Joins code and message for one comparison, as in "import_failed: titre vide". A body that is not
// JSON or has no error object throws, which fails the test.
std::string errorOf(const HttpResponse& r) {
  // Needs a name of its own, because e below refers into it.
  const json::value v = body(r);
  const auto& e = v.at("error");
  return std::string(e.at("code").as_string()) + ": " + std::string(e.at("message").as_string());
}

std::string confirmBody(std::string_view title, bool flatten) {
  return json::serialize(json::object{{"title", title}, {"flatten", flatten}});
}

// A raw connection gets its headers by hand, so the cookie of the paired client is copied over.
// Either of two cookie names may be set; with neither, the result is empty.
std::string sessionCookie(HttpClient& c) {
  if (auto v = c.Cookie("kr_session")) return "kr_session=" + *v;
  if (auto v = c.Cookie("kr_session_dev")) return "kr_session_dev=" + *v;
  return "";
}

// Resident memory of a process, in bytes (0 when it cannot be read).
uint64_t rssOf(pid_t pid) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  // The line reads like "VmRSS:  2048 kB". Skipping the six-character label leaves the number,
  // stoull ignores the blanks before it and stops at the unit, and 2048 * 1024 gives 2097152
  // bytes.
  while (std::getline(in, line))
    if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
  return 0;
}

// Lists regular files only, relative to dir, so empty folders do not count. A missing folder sets
// ec and gives an empty list, which lets callers poll for one the server has yet to create.
std::vector<std::string> filesUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  // Advancing with an error code ends the walk quietly if the tree changes under it, as it can
  // while the server is writing.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) out.push_back(fs::relative(it->path(), dir).generic_string());
  return out;
}

// A server process on its own data folder, with a paired client. The folder is declared first and
// so destroyed last, after the process that uses it.
struct Server {
  TempDir data;
  std::unique_ptr<ServerProcess> srv;
  std::unique_ptr<HttpClient> c;
  Server() { Start(); }
  // Can be called again to restart on the same data folder. The restart passes false because the
  // first client is already paired; c then still belongs to the previous process.
  void Start(bool pair = true) {
    ServerProcess::Options o;
    o.data_dir = data.Str();
    srv = std::make_unique<ServerProcess>(o);
    // Throws because the constructor calls this, and googletest's ASSERT macros cannot be used in
    // a constructor.
    if (!srv->Start()) throw std::runtime_error("start: " + srv->Failure());
    if (pair) c = std::make_unique<HttpClient>(korvel::testing::PairFirstClient(srv->BaseURL()));
  }
  fs::path Library() const { return data / "library"; }
};

TEST(ImportServer, UploadPreviewConfirmAndCancel) {
  Server s;
  HttpClient& c = *s.c;
  const std::string page = png(20, 30);

  // B is stored before A, while the preview below lists A first: chapters are sorted, not kept in
  // archive order. The title guess drops the extension and turns the underscore and the dot into
  // spaces.
  auto prev = upload(c, "Mon_Manga.v01.cbz",
                     zipBytes(ZipSpec().File("B/1.png", page).File("A/1.png", page).File("A/2.png", page)));
  ASSERT_EQ(prev.status, 200) << prev.body;
  auto p = body(prev).as_object();
  const std::string id(p.at("id").as_string());
  EXPECT_EQ(id.size(), 32u);
  // Compares the complete body, so member order and the final newline count too. The id is the one
  // part that varies, and it is taken from the answer itself.
  EXPECT_EQ(prev.body,
            json::serialize(json::object{{"id", id},
                                         {"title_guess", "Mon Manga v01"},
                                         {"layout", "chapters"},
                                         {"chapters", json::array{json::object{{"name", "A"}, {"pages", 2}},
                                                                  json::object{{"name", "B"}, {"pages", 1}}}},
                                         {"total_pages", 3}}) +
                "\n");
  // The upload waits on disk under its id, not under the name the client sent.
  EXPECT_EQ(filesUnder(s.data / "import-tmp"), std::vector<std::string>{id + ".zip"});

  struct Refusal {
    std::string name, body, want;
  };
  // Missing and empty titles are refused as a bad body. One made of spaces gets past that check
  // and is refused by the import itself, hence the other code.
  const Refusal refusals[] = {
      {"not JSON", "{", "invalid_body: Titre manquant"},
      {"no title", R"({"flatten":false})", "invalid_body: Titre manquant"},
      {"empty title", confirmBody("", false), "invalid_body: Titre manquant"},
      {"spaces only", confirmBody("   ", false), "import_failed: titre vide"},
  };
  // These refusals must not use up the upload: the same id is confirmed successfully right after.
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.name);
    auto res = c.Post("/api/v1/import/" + id + "/confirm", r.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(errorOf(res), r.want);
  }
  auto ok = c.Post("/api/v1/import/" + id + "/confirm", confirmBody("Mon Manga", false));
  ASSERT_EQ(ok.status, 200) << ok.body;
  // Two chapters, one for each of the folders A and B.
  EXPECT_EQ(ok.body, "{\"chapters\":2}\n");
  EXPECT_TRUE(filesUnder(s.data / "import-tmp").empty());
  // Scanned before the answer: the series is listed at once.
  auto list = c.Get("/api/v1/mangas");
  EXPECT_NE(list.body.find("Mon Manga"), std::string::npos) << list.body;
  // A confirmed id is spent, so repeating the request cannot import the series twice.
  auto again = c.Post("/api/v1/import/" + id + "/confirm", confirmBody("Mon Manga", false));
  EXPECT_EQ(errorOf(again), "import_failed: import inconnu ou expiré");

  // Uploads refused before any preview, with nothing left behind.
  EXPECT_EQ(errorOf(upload(c, "x.cbz", "plain text, no zip")), "invalid_archive: archive illisible (ZIP/CBZ attendu)");
  EXPECT_EQ(errorOf(upload(c, "x.cbz", zipBytes(ZipSpec().File("a.txt", "t")))),
            "invalid_archive: aucune image dans cette archive");
  // The archive is good, but it travels in a field named "other", so the server finds no file.
  EXPECT_EQ(errorOf(upload(c, "x.cbz", zipBytes(ZipSpec().File("1.png", page)), "other")),
            "invalid_body: Aucun fichier reçu");
  EXPECT_EQ(errorOf(c.Post("/api/v1/import", "{}")), "invalid_body: Aucun fichier reçu");
  EXPECT_TRUE(filesUnder(s.data / "import-tmp").empty());

  // Cancel forgets the upload; an unknown id is fine too.
  auto second = upload(c, "b.cbz", zipBytes(ZipSpec().File("1.png", page)));
  ASSERT_EQ(second.status, 200);
  const std::string id2(body(second).at("id").as_string());
  EXPECT_EQ(c.Delete("/api/v1/import/" + id2).body, "{\"ok\":true}\n");
  EXPECT_TRUE(filesUnder(s.data / "import-tmp").empty());
  EXPECT_EQ(c.Delete("/api/v1/import/00000000000000000000000000000000").body, "{\"ok\":true}\n");
}

TEST(ImportServer, ArchivesInTheLibraryFolderAndIntegrity) {
  Server s;
  HttpClient& c = *s.c;
  const std::string page = png(20, 30);
  // Pages at the top of the archive make it a single chapter of Series.
  korvel::testing::WriteZip(s.Library() / "Series/ch01.cbz", ZipSpec().File("1.png", page).File("2.png", page));
  // An image at the top next to a folder of images can be read two ways, so this one is reported
  // as ambiguous and not imported.
  korvel::testing::WriteZip(s.Library() / "Mixed.cbz", ZipSpec().File("cover.png", page).File("c/1.png", page));
  auto first = c.Post("/api/v1/import/scan-library", "");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(first.body, json::serialize(json::object{{"archives_found", 2},
                                                     {"imported_archives", 1},
                                                     {"chapters_added", 1},
                                                     {"already_imported", 0},
                                                     {"ambiguous", json::array{"Mixed.cbz"}}}) +
                            "\n");
  // The archive stays in the folder after its import, so a second scan finds it again and must
  // count it without adding a chapter.
  auto second = c.Post("/api/v1/import/scan-library", "");
  EXPECT_EQ(body(second).at("already_imported").as_int64(), 1);

  // Integrity: nothing run yet, then a page file deleted and reported.
  EXPECT_EQ(c.Get("/api/v1/integrity").body, "{\"running\":false,\"report\":null}\n");
  // The scan extracted the archive to Series/ch01; removing one page there leaves the database
  // expecting two.
  fs::remove(s.Library() / "Series/ch01/2.png");
  auto started = c.Post("/api/v1/integrity/check", "");
  ASSERT_EQ(started.status, 200) << started.body;
  EXPECT_EQ(started.body, "{\"started\":true}\n");
  json::object state;
  // The check runs in the background, so its state is polled for up to 20 seconds.
  for (auto until = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < until;) {
    state = body(c.Get("/api/v1/integrity")).as_object();
    // Both conditions are needed: before a run the state is also not running, but with a null
    // report.
    if (!state.at("running").as_bool() && !state.at("report").is_null()) break;
    std::this_thread::sleep_for(50ms);
  }
  // Reached after the time limit too; a report still missing stops the test before it is read
  // below.
  ASSERT_FALSE(state.at("report").is_null());
  const auto& report = state.at("report").as_object();
  EXPECT_EQ(report.at("chapters_checked").as_int64(), 1);
  // Two although one file is gone: the count covers the pages expected, and the missing one
  // appears among the issues.
  EXPECT_EQ(report.at("pages_checked").as_int64(), 2);
  const auto& issues = report.at("issues").as_array();
  ASSERT_EQ(issues.size(), 1u);
  const auto& issue = issues[0].as_object();
  EXPECT_EQ(issue.at("manga_title").as_string(), "Series");
  EXPECT_EQ(issue.at("chapter_key").as_string(), "1");  // "ch01" without its leading zero
  EXPECT_EQ(issue.at("kind").as_string(), "pages_missing");
  EXPECT_EQ(issue.at("detail").as_string(), "1 page manquante sur le disque");
  EXPECT_FALSE(issue.at("can_redownload").as_bool());
  EXPECT_FALSE(report.contains("error"));
}

// The confirmation is cut by kill -9 in the middle of its extraction: no
// chapter folder may appear in the library, and the next start clears what
// the dead run left in its staging folder and in import-tmp.
TEST(ImportServer, KilledDuringConfirmationLeavesNoChapter) {
  Server s;
  // 400 images of 1 MB of zeros: a small upload, 400 MB to write.
  ZipSpec z;
  const std::string zeros(1 << 20, '\0');
  for (int i = 0; i < 2; ++i)
    for (int p = 0; p < 200; ++p) z.File(fmt::format("Ch {}/{:03}.jpg", i + 1, p), zeros);
  auto prev = upload(*s.c, "Lourd.cbz", zipBytes(z));
  ASSERT_EQ(prev.status, 200) << prev.body;
  const std::string id(body(prev).at("id").as_string());
  // Plants a leftover in a second temporary folder, which the next start must clear as well. The
  // temporary stream closes at the end of its statement, so the file is complete before the
  // restart.
  fs::create_directories(s.data / "restore-staging");
  std::ofstream(s.data / "restore-staging" / "0123.db") << "old restore upload";

  // Set by the confirming thread once a response arrives. It tells a kill during the extraction
  // from one that came too late to prove anything.
  std::atomic<bool> answered{false};
  // The paired client is used by this thread alone until it is joined.
  std::thread confirm([&] {
    // Longer than the 30 seconds of polling below, so the client does not give up before the kill.
    s.c->SetTimeout(60s);
    auto r = s.c->Post("/api/v1/import/" + id + "/confirm", confirmBody("Lourd", false));
    // Status 0 stands for no response, the expected outcome when the server dies under the
    // request.
    answered = r.status != 0;
  });
  // Wait until pages are being written into the staging folder, then kill.
  const fs::path staging = s.Library() / ".korvel-import";
  bool staged = false;
  for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until && !staged;) {
    // Five of the 400 files show that extraction has begun while nearly all of it is still to
    // come. The short sleep keeps the window between seeing this and killing small.
    staged = filesUnder(staging).size() >= 5;
    if (!staged) std::this_thread::sleep_for(2ms);
  }
  s.srv->Signal(SIGKILL);
  // Joined before the first ASSERT: an early return with a joinable thread would end the whole
  // test program. The kill breaks the connection, so the request does not wait for its timeout.
  confirm.join();
  ASSERT_TRUE(staged) << "the extraction never showed up in the staging folder";
  EXPECT_FALSE(answered) << "the confirmation finished before the kill: make the archive larger";
  ASSERT_TRUE(s.srv->Wait(10s));
  EXPECT_FALSE(fs::exists(s.Library() / "Lourd/Ch 1"));
  EXPECT_FALSE(fs::exists(s.Library() / "Lourd/Ch 2"));

  // Restarts on the same folder without pairing; only the files on disk are inspected from here
  // on.
  s.Start(false);
  EXPECT_TRUE(filesUnder(staging).empty());
  EXPECT_TRUE(filesUnder(s.data / "import-tmp").empty());
  EXPECT_TRUE(filesUnder(s.data / "restore-staging").empty());
  EXPECT_FALSE(fs::exists(s.Library() / "Lourd/Ch 1"));
}

// A stored ZIP entry written piece by piece, so a 1 GB archive never sits in memory.
struct StoredEntry {
  std::string name;
  // Serves as both compressed and uncompressed size, since the data is stored as is.
  uint64_t size;
  uint32_t crc;
  // Where the local header starts in the archive; the central directory points back to it. Zero is
  // right for the first entry.
  uint64_t offset = 0;
};

// Little-endian fields, as ZIP requires: le16(20) gives the bytes 14 00 in hex.
std::string le16(uint32_t v) { return {char(v & 255), char((v >> 8) & 255)}; }
std::string le32(uint32_t v) { return le16(v & 0xFFFF) + le16(v >> 16); }

// The CRC and sizes come before the data, so they must be known before sending starts. The fixed
// part is 30 bytes and the name follows, which makes 37 for "001.png".
std::string localHeader(const StoredEntry& e) {
  return "PK\x03\x04" + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + le32(e.crc) + le32(uint32_t(e.size)) +
         le32(uint32_t(e.size)) + le16(uint32_t(e.name.size())) + le16(0) + e.name;
}
// Repeats the CRC, sizes and name of the local header and adds its offset. The fixed part is 46
// bytes. Sizes and offsets have 32 bits, enough for this archive of just over 1 GB.
std::string centralHeader(const StoredEntry& e) {
  return "PK\x01\x02" + le16(20) + le16(20) + le16(0) + le16(0) + le16(0) + le16(0) + le32(e.crc) +
         le32(uint32_t(e.size)) + le32(uint32_t(e.size)) + le16(uint32_t(e.name.size())) + le16(0) + le16(0) + le16(0) +
         le16(0) + le32(0) + le32(uint32_t(e.offset)) + e.name;
}

// 1 GB sent at a steady pace over about 20 seconds (the server's
// whole-request limit is 15): the upload succeeds, and the server's memory
// stays flat since the body goes to disk as it arrives.
TEST(ImportServer, SlowOneGigabyteUploadSucceedsWithFlatMemory) {
  Server s;
  const std::string page = png(20, 30);
  constexpr uint64_t kPadding = 1ull << 30;
  const std::string chunk(1 << 20, '\0');
  uLong crc = crc32(0, nullptr, 0);
  // Computes the CRC of the padding by feeding the same 1 MB block 1024 times, so the full
  // gigabyte is not allocated here either.
  for (uint64_t i = 0; i < kPadding / chunk.size(); ++i)
    crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.data()), uInt(chunk.size()));
  StoredEntry img{"001.png", page.size(),
                  uint32_t(crc32(0, reinterpret_cast<const Bytef*>(page.data()), uInt(page.size())))};
  StoredEntry pad{"padding.bin", kPadding, uint32_t(crc)};
  const std::string head1 = localHeader(img);
  // The second entry starts after the first header and its page. This must be set before the
  // central directory is built below, since it is written there.
  pad.offset = head1.size() + page.size();
  const std::string head2 = localHeader(pad);
  const uint64_t cdOffset = pad.offset + head2.size() + kPadding;
  const std::string cd = centralHeader(img) + centralHeader(pad);
  // The closing record: two entries, then the size and the position of the central directory. A
  // wrong position would keep a reader from finding the entries.
  const std::string eocd = "PK\x05\x06" + le16(0) + le16(0) + le16(2) + le16(2) + le32(uint32_t(cd.size())) +
                           le32(uint32_t(cdOffset)) + le16(0);
  const std::string formHead =
      fmt::format("--{}\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"Gros.cbz\"\r\n\r\n", kBoundary);
  const std::string formTail = fmt::format("\r\n--{}--\r\n", kBoundary);
  // Becomes the Content-Length, so it must match the bytes sent below exactly. A new piece has to
  // be added both here and to a Send.
  const uint64_t total = formHead.size() + head1.size() + page.size() + head2.size() + kPadding + cd.size() +
                         eocd.size() + formTail.size();

  auto [host, port] = korvel::testing::HostPort(s.srv->BaseURL());
  // The body is paced by hand, so the request is written to a bare socket.
  RawConnection raw(host, port);
  ASSERT_TRUE(raw.Connected());
  ASSERT_TRUE(
      raw.Send(fmt::format("POST /api/v1/import HTTP/1.1\r\nHost: {}:{}\r\nCookie: {}\r\n"
                           "Content-Type: multipart/form-data; boundary={}\r\nContent-Length: {}\r\n\r\n",
                           host, port, sessionCookie(*s.c), kBoundary, total)));
  ASSERT_TRUE(raw.Send(formHead + head1 + page + head2));
  const pid_t pid = s.srv->Pid();
  // Taken once the request has begun and before the bulk of the body, so the difference shows what
  // the upload itself costs.
  const uint64_t baseline = rssOf(pid);
  // Starting from the baseline and only growing, it keeps the unsigned subtraction at the end from
  // wrapping.
  uint64_t peak = baseline;
  const auto start = std::chrono::steady_clock::now();
  // Integer division: 20000 ms over 1024 blocks is 19 ms each, so the last block is due at 19456
  // ms, still well past 15 seconds.
  const auto pace = std::chrono::milliseconds(20000) / (kPadding / chunk.size());
  for (uint64_t i = 0; i < kPadding / chunk.size(); ++i) {
    ASSERT_TRUE(raw.Send(chunk)) << "cut off after " << i << " MB";
    // Waits for a point counted from the start, not for a fixed pause, so time spent sending does
    // not add up into drift.
    std::this_thread::sleep_until(start + pace * (i + 1));
    // One reading every 32 MB, 32 over the whole upload.
    if (i % 32 == 0) peak = std::max(peak, rssOf(pid));
  }
  ASSERT_TRUE(raw.Send(cd + eocd + formTail));
  const auto took = std::chrono::steady_clock::now() - start;
  raw.ReadUntil("\"total_pages\"", 60s);
  peak = std::max(peak, rssOf(pid));
  // Makes sure the upload really outlasted the limit; if it ran faster, success would prove
  // nothing.
  EXPECT_GT(took, 15s);
  ASSERT_TRUE(raw.Received().starts_with("HTTP/1.1 200")) << raw.Received().substr(0, 300);
  EXPECT_NE(raw.Received().find("\"title_guess\":\"Gros\""), std::string::npos) << raw.Received();
  // Only 001.png counts as a page; padding.bin is there for its size alone.
  EXPECT_NE(raw.Received().find("\"total_pages\":1"), std::string::npos) << raw.Received();
  // Generous: a body held in memory would add a whole gigabyte.
  EXPECT_LT(peak - baseline, uint64_t(200) << 20) << "baseline " << baseline << " peak " << peak;
  std::cout << "slow upload: " << std::chrono::duration_cast<std::chrono::seconds>(took).count() << " s, server RSS "
            << (baseline >> 20) << " MB before, " << (peak >> 20) << " MB at most\n";
}

}  // namespace
