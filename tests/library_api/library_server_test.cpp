// The library location endpoints, the folder picker and opener, the rescan
// and the onboarding marker, through the real korvel binary with a paired
// session. Desktop programs are stub scripts on the server's PATH.
#include <gtest/gtest.h>
#include <signal.h>

#include <boost/json.hpp>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vips/vips8>

#include "stubs.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using korvel::testing::HttpClient;
using korvel::testing::HttpResponse;
using korvel::testing::ReadFile;
using korvel::testing::ServerProcess;
using korvel::testing::StubArgs;
using korvel::testing::TempDir;
using korvel::testing::WriteStub;

namespace {

// Drives the running server over HTTP and checks its answers together with what it leaves on disk
// and which desktop programs it starts. The fixture's tests share one server, one paired client
// and two folders, one for the stub programs and one for library locations, so each test first
// puts the location back to the default. The stubs record their arguments, and the picker stub
// takes its behaviour from a file that a test writes before the request. The tests outside the
// fixture start servers of their own, because they need a different environment from the
// beginning.
constexpr std::string_view kNotWritable = "Ce dossier n'est pas accessible en écriture : ";

// Members are destroyed in reverse order, so the client goes before the server it talks to.
struct Started {
  std::unique_ptr<ServerProcess> srv;
  std::unique_ptr<HttpClient> client;
};

// Throws instead of asserting, because GoogleTest's fatal assertions cannot be used in a function
// that returns a value. Pairing talks to the server, so it comes after a successful start.
Started start(ServerProcess::Options o) {
  Started s;
  s.srv = std::make_unique<ServerProcess>(std::move(o));
  if (!s.srv->Start()) throw std::runtime_error("start: " + s.srv->Failure());
  s.client = std::make_unique<HttpClient>(korvel::testing::PairFirstClient(s.srv->BaseURL()));
  return s;
}

json::value body(const HttpResponse& r) { return json::parse(r.body); }

// Errors have the form {"error":{"code":...,"message":...}}. A body of another shape makes at()
// throw, which fails the test.
std::string errorCode(const HttpResponse& r) { return std::string(body(r).at("error").at("code").as_string()); }
std::string errorMessage(const HttpResponse& r) { return std::string(body(r).at("error").at("message").as_string()); }

// Serialising escapes quotes and control characters, so even a path with a NUL byte arrives whole
// in the JSON.
std::string putPath(std::string_view path) { return json::serialize(json::object{{"path", path}}); }

// Writes a 40 by 60 picture in one colour. The three values given to new_from_image turn the
// single black band into three.
void jpeg(const fs::path& p) {
  fs::create_directories(p.parent_path());
  vips::VImage::black(40, 60)
      .new_from_image(std::vector<double>{200, 40, 40})
      .cast(VIPS_FORMAT_UCHAR)
      .jpegsave(p.c_str());
}

// Signal 0 delivers nothing and only asks whether the process exists. A process that has ended but
// was not yet reaped by its parent still counts as alive.
bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

class LibraryServer : public ::testing::Test {
 protected:
  static inline TempDir* bin = nullptr;      // stub zenity and xdg-open
  static inline TempDir* scratch = nullptr;  // folders the tests point the library at
  static inline Started* s = nullptr;

  // The stubs and the PATH must be in place before the server starts, as it gets its environment
  // then. The mode file is read at each call of the stub, so tests can change the picker's
  // behaviour while the server runs.
  static void SetUpTestSuite() {
    bin = new TempDir();
    scratch = new TempDir();
    // The picker acts as the file "mode" in its folder says.
    WriteStub(*bin, "zenity",
              "case $(cat \"$here/mode\") in\n"
              "  pick) printf '  /srv/manga choisie \\n' ;;\n"
              "  cancel) exit 1 ;;\n"
              "  hang) exec sleep 600 ;;\n"
              "  *) exit 5 ;;\n"
              "esac");
    WriteStub(*bin, "xdg-open", "true");
    ServerProcess::Options o;
    // The stub folder comes first so that it wins over installed programs. The system folders are
    // still needed for cat and sleep, which the stub calls.
    o.env["PATH"] = bin->Str() + ":/usr/bin:/bin";
    // Folder picking fails before any picker runs when no display is named, so one is set even
    // though the stub draws nothing.
    o.env["DISPLAY"] = ":99";
    o.env["WAYLAND_DISPLAY"] = std::nullopt;
    s = new Started(start(o));
  }
  // The server goes first, since it may still use the two folders.
  static void TearDownTestSuite() {
    delete s;
    delete scratch;
    delete bin;
  }
  static HttpClient& c() { return *s->client; }
  static std::string defaultDir() { return (fs::path(s->srv->DataDir()) / "library").string(); }
  // A blank path means the default location. Without this reset, a folder stored by one test would
  // still be set in the next.
  void SetUp() override { ASSERT_EQ(c().Put("/api/v1/library/settings", putPath("")).status, 200); }
};

TEST_F(LibraryServer, DefaultLocation) {
  auto r = c().Get("/api/v1/library/settings");
  ASSERT_EQ(r.status, 200) << r.body;
  // Compared as text, which also fixes the order of the keys and the final newline.
  EXPECT_EQ(r.body, json::serialize(json::object{{"path", defaultDir()}, {"is_default", true}}) + "\n");
}

TEST_F(LibraryServer, ChangingTheLocation) {
  // A regular file cannot have children, so a path below it can never become a folder.
  const fs::path blocker = scratch->Write("plain-file", "not a folder");
  // A folder that exists but where even root cannot create a file.
  const std::string procDir = "/proc";
  struct Case {
    std::string name, sent;
    int status;
    std::string code, message;  // message: exact, or prefix for the write-probe errors
    std::string stored;         // the effective folder afterwards ("" = the default)
  };
  // The cleaned form of the "writable" case: spaces around the path are trimmed and "a/./b/../new
  // lib/" becomes "a/new lib".
  const std::string fresh = (scratch->Path() / "a" / "new lib").string();
  const std::vector<Case> cases = {
      {"relative", "manga/here", 400, "invalid_path", "Le chemin doit être absolu", ""},
      {"dot relative", "./manga", 400, "invalid_path", "Le chemin doit être absolu", ""},
      {"home shorthand", "~/manga", 400, "invalid_path", "Le chemin doit être absolu", ""},
      {"under a regular file", (blocker / "sub").string(), 400, "invalid_path", std::string(kNotWritable), ""},
      {"probe refused", procDir, 400, "invalid_path", std::string(kNotWritable), ""},
      // Created with its parents, cleaned of "." / ".." and the trailing separator.
      {"writable", "  " + (scratch->Path() / "a" / "." / "b" / ".." / "new lib").string() + "/ ", 200, "", "", fresh},
      {"blank back to default", "   ", 200, "", "", ""},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // Start each case from a stored non-default folder, to see that a
    // refused change stores nothing.
    ASSERT_EQ(c().Put("/api/v1/library/settings", putPath(fresh)).status, 200);
    auto r = c().Put("/api/v1/library/settings", putPath(k.sent));
    ASSERT_EQ(r.status, k.status) << r.body;
    auto after = body(c().Get("/api/v1/library/settings"));
    if (k.status != 200) {
      EXPECT_EQ(errorCode(r), k.code);
      // The text after this prefix comes from the system, so only the prefix is compared, plus the
      // fact that something follows it.
      if (k.message == kNotWritable) {
        EXPECT_TRUE(errorMessage(r).starts_with(k.message)) << errorMessage(r);
        EXPECT_GT(errorMessage(r).size(), k.message.size()) << "the system's reason follows";
      } else {
        EXPECT_EQ(errorMessage(r), k.message);
      }
      // The folder stored before the refused change is still the one in use.
      EXPECT_EQ(after.at("path").as_string(), fresh);
      continue;
    }
    const std::string want = k.stored.empty() ? defaultDir() : k.stored;
    // Parsed objects are compared here, so the order of the keys does not matter.
    EXPECT_EQ(body(r), (json::object{{"path", want}, {"is_default", k.stored.empty()}}));
    EXPECT_EQ(after, body(r));
    // Holds for the blank case too: going back to the default leaves the earlier folder on disk.
    EXPECT_TRUE(fs::is_directory(fresh));
    // The server tests a folder by creating a file of this name, which must be gone again after a
    // successful change.
    EXPECT_FALSE(fs::exists(fs::path(fresh) / ".kr-write-test"));
  }
  EXPECT_FALSE(fs::exists("/proc/.kr-write-test"));
}

TEST_F(LibraryServer, RefusedPathCreatesNothing) {
  // Each path would fail part-way through creating its folders: the refusal
  // must come first, leaving the disk as it was.
  const fs::path top = scratch->Path() / "refused";
  fs::create_directories(top);
  scratch->Write("refused/a-file", "x");
  struct Case {
    std::string name, sent;
  };
  // The NUL is added as a one-character string, because a literal would end at it. Code that
  // handled such a path as a C string would stop there and create "cut-here" or "one/two".
  const std::vector<Case> cases = {
      {"NUL byte", (top / "cut-here").string() + std::string(1, '\0') + "rest"},
      {"NUL byte in a deeper part", (top / "one" / "two").string() + std::string(1, '\0') + "/three"},
      {"name too long under new folders", (top / "new" / "deeper" / std::string(300, 'x')).string()},
      {"path too long", (top / "long").string() + "/" +
                            [] {
                              std::string p;
                              // 40 parts of 121 characters make 4840, above Linux's usual limit of
                              // 4096 for a path, while each part of 120 stays under the 255
                              // allowed for a name.
                              for (int i = 0; i < 40; ++i) p += std::string(120, 'y') + "/";
                              return p;
                            }()},
      {"under a file, below new folders", (top / "a-file" / "sub" / "deeper").string()},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = c().Put("/api/v1/library/settings", putPath(k.sent));
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorCode(r), "invalid_path");
    EXPECT_TRUE(errorMessage(r).starts_with(kNotWritable)) << errorMessage(r);
    std::vector<std::string> left;
    // The listing is recursive, so any folder created before the refusal would show up next to
    // a-file.
    for (const auto& e : fs::recursive_directory_iterator(top)) left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"a-file"});
    EXPECT_EQ(body(c().Get("/api/v1/library/settings")).at("is_default"), true);
  }
}

TEST_F(LibraryServer, MalformedBodies) {
  // Broken JSON, a wrong top-level type, a missing key and a wrong value type all get the same
  // answer. The code is invalid_body, unlike the invalid_path given for a string that cannot be
  // used.
  for (std::string_view b : {"not json", "[]", "{}", R"({"path": null})", R"({"path": 3})", R"({"path": ["/x"]})"}) {
    SCOPED_TRACE(b);
    auto r = c().Put("/api/v1/library/settings", b);
    ASSERT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(errorCode(r), "invalid_body");
    EXPECT_EQ(errorMessage(r), "path must be a string");
  }
}

TEST_F(LibraryServer, ProbeNeverFollowsALinkUnderItsName) {
  // A link named like the probe must not make the server truncate its target.
  const fs::path dir = scratch->Path() / "linked";
  fs::create_directories(dir);
  const fs::path victim = scratch->Write("victim.txt", "precious");
  // Opening the probe for writing in the ordinary way would go through this link and empty
  // victim.txt.
  fs::create_symlink(victim, dir / ".kr-write-test");
  auto r = c().Put("/api/v1/library/settings", putPath(dir.string()));
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(ReadFile(victim), "precious");
}

TEST_F(LibraryServer, BrowseFolderAnswersThePickedFolderOrNothing) {
  struct Case {
    std::string mode;
    int status;
    std::string answer;
  };
  // The stub prints spaces around the folder; the answer drops those but keeps the one inside the
  // name. Cancelling exits with 1 and is a normal answer with an empty path. The mode "fail"
  // matches no named case, so the stub exits with 5 and the request fails.
  for (const auto& k : std::vector<Case>{
           {"pick", 200, R"({"path":"/srv/manga choisie"})"}, {"cancel", 200, R"({"path":""})"}, {"fail", 500, ""}}) {
    SCOPED_TRACE(k.mode);
    bin->Write("mode", k.mode);
    auto r = c().Post("/api/v1/library/browse-folder", "");
    ASSERT_EQ(r.status, k.status) << r.body;
    if (k.status == 200)
      EXPECT_EQ(r.body, k.answer + "\n");
    else
      EXPECT_EQ(errorCode(r), "browse_failed");
  }
  // The dialog starts at the current library folder.
  EXPECT_EQ(StubArgs(*bin, "zenity"), (std::vector<std::string>{"--file-selection", "--directory",
                                                                "--title=Choisir le dossier de la bibliothèque Korvel",
                                                                "--filename=" + defaultDir() + "/"}));
}

TEST_F(LibraryServer, BrowseFolderPickerDiesWithItsRequest) {
  // A pid file left by an earlier test would make the check below pass without a picker having
  // started.
  fs::remove(*bin / "zenity.pid");
  bin->Write("mode", "hang");
  // The client gives up: curl drops the connection on its time limit.
  c().SetTimeout(1500ms);
  auto r = c().Post("/api/v1/library/browse-folder", "");
  // The client is shared by the suite, so the short limit must not stay in place for later
  // requests.
  c().SetTimeout(30s);
  // Status 0 means that no HTTP answer arrived at all.
  EXPECT_EQ(r.status, 0) << "the request should still be waiting for the picker";
  ASSERT_TRUE(fs::exists(*bin / "zenity.pid"));
  // The stub runs sleep through exec, which keeps the process id, so this is the id of the
  // sleeping process itself.
  pid_t pid = std::stoi(ReadFile(*bin / "zenity.pid"));
  // Waits up to 250 times 20 ms, or 5 seconds. The stub would sleep for 600, so it cannot have
  // ended by itself in that time.
  for (int i = 0; i < 250 && alive(pid); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(alive(pid)) << "the picker must be killed when its client goes away";
  // And the server answers other requests as before.
  EXPECT_EQ(c().Get("/api/v1/library/settings").status, 200);
}

TEST_F(LibraryServer, OpenFolderPassesTheFolderAsItsOnlyArgument) {
  // A shell would split this name at its spaces and run the commands inside it. The PUT below also
  // creates the folder, so there is something to open.
  const fs::path odd = scratch->Path() / "Mes mangas $(touch pwned); `id`";
  ASSERT_EQ(c().Put("/api/v1/library/settings", putPath(odd.string())).status, 200);
  // Removes the record of any earlier call, so that the wait below can only see this one.
  fs::remove(*bin / "xdg-open.args");
  auto r = c().Post("/api/v1/library/open-folder", "");
  ASSERT_EQ(r.status, 204) << r.body;
  EXPECT_TRUE(r.body.empty());
  // The answer does not wait for the opener to finish, so its record may appear a little later.
  ASSERT_TRUE(korvel::testing::WaitForFile(*bin / "xdg-open.args"));
  EXPECT_EQ(StubArgs(*bin, "xdg-open"), std::vector<std::string>{odd.string()});
  EXPECT_FALSE(fs::exists(scratch->Path() / "pwned"));
}

TEST_F(LibraryServer, OnboardingMarkerIsReadOnce) {
  const fs::path marker = fs::path(s->srv->DataDir()) / "show-guide-once";
  EXPECT_EQ(c().Get("/api/v1/onboarding").body, "{\"show_guide\":false}\n");
  // The file is empty: its existence alone asks for the guide. The first read deletes it, so the
  // next one answers false again.
  std::ofstream(marker) << "";
  EXPECT_EQ(c().Get("/api/v1/onboarding").body, "{\"show_guide\":true}\n");
  EXPECT_FALSE(fs::exists(marker));
  EXPECT_EQ(c().Get("/api/v1/onboarding").body, "{\"show_guide\":false}\n");
}

TEST_F(LibraryServer, EndpointsNeedASession) {
  HttpClient anon(s->srv->BaseURL());
  for (auto [m, p] : std::vector<std::pair<std::string, std::string>>{{"GET", "/api/v1/library/settings"},
                                                                      {"PUT", "/api/v1/library/settings"},
                                                                      {"POST", "/api/v1/library/browse-folder"},
                                                                      {"POST", "/api/v1/library/open-folder"},
                                                                      {"POST", "/api/v1/library/rescan"},
                                                                      {"GET", "/api/v1/onboarding"}}) {
    SCOPED_TRACE(p);
    // The PUT carries a valid body, so the 401 comes from the lack of a session and not from the
    // content.
    EXPECT_EQ(anon.Do(m, p, {{"Content-Type", "application/json"}}, m == "PUT" ? putPath("/tmp") : "").status, 401);
  }
}

// A server without any picker or opener on its PATH.
TEST(LibraryServerBare, NoPickerNoOpener) {
  TempDir empty;
  ServerProcess::Options o;
  o.env["PATH"] = empty.Str();
  // With a display named, the missing picker is the only reason left for the failure.
  o.env["DISPLAY"] = ":99";
  auto s = start(o);
  auto r = s.client->Post("/api/v1/library/browse-folder", "");
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"error":{"code":"browse_failed","message":"Impossible d'ouvrir le sélecteur de dossier"}})"
                    "\n");
  // The client gets a general message, while the failure is also logged on the server's output.
  EXPECT_NE(s.srv->Stdout().find("browse_folder_failed"), std::string::npos);
  r = s.client->Post("/api/v1/library/open-folder", "");
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(errorCode(r), "open_failed");
  EXPECT_EQ(errorMessage(r), "Impossible d'ouvrir le dossier");
}

TEST(LibraryRescan, CountsAndWarningsOfTheLibrary) {
  // libvips must be initialised in the test process before jpeg() is used.
  if (VIPS_INIT("library_api")) FAIL() << "vips init";
  TempDir lib;
  jpeg(lib / "Blue Lagoon" / "Chapitre 1" / "001.jpg");
  jpeg(lib / "Blue Lagoon" / "Chapitre 1" / "002.jpg");
  jpeg(lib / "Blue Lagoon" / "Chapitre 2" / "001.jpg");
  jpeg(lib / "Loose Pages" / "001.jpg");  // pages straight in the series folder
  ServerProcess::Options o;
  // Sets the library folder from outside, so the server reads the tree built above instead of the
  // one in its data folder.
  o.env["KORVEL_LIBRARY_DIR"] = lib.Str();
  auto s = start(o);
  // The environment wins over the (empty) setting and is reported as such.
  EXPECT_EQ(body(s.client->Get("/api/v1/library/settings")), (json::object{{"path", lib.Str()}, {"is_default", true}}));

  // A chapter and a series added while the server runs.
  jpeg(lib / "Blue Lagoon" / "Chapitre 3" / "001.jpg");
  // Blue Lagoon now has 3 chapters and Cold Harbor 1, which gives the 2 series and 4 chapters
  // expected below. Loose Pages adds to neither count and appears only as a warning.
  jpeg(lib / "Cold Harbor" / "Ch 1" / "001.jpg");
  auto r = s.client->Post("/api/v1/library/rescan", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r),
            (json::object{{"mangas_scanned", 2},
                          {"chapters_scanned", 4},
                          {"warnings", json::array{"manga \"Loose Pages\" has no chapter subdirectories, skipped"}}}));
  // The rescan's result is visible at once: the two series are listed and the skipped one is not.
  auto list = body(s.client->Get("/api/v1/mangas")).at("mangas").as_array();
  EXPECT_EQ(list.size(), 2u);
  EXPECT_TRUE(s.srv->WaitForStdout("library_scan_completed", 5s));

  // Nothing to warn about: warnings is null, not an empty list.
  fs::remove_all(lib / "Loose Pages");
  r = s.client->Post("/api/v1/library/rescan", "");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(body(r).at("warnings"), json::value(nullptr));
}

}  // namespace
