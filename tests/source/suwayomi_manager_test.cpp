/*
 * Tests the life of a Suwayomi server that the program runs itself: finding an installation,
 * downloading and unpacking one, starting it, waiting until it answers, and ending it. A shell
 * script takes the place of Java and turns into a fake server, whose argument and pid files let
 * the tests count launches and follow the process. Provisioning is tested with ZIP files built on
 * the spot and served over loopback. The last tests run the whole program and check that its child
 * ends with it.
 */
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>

#include <fstream>
#include <list>
#include <thread>

#include "fetch/fetch.hpp"
#include "procutil/child.hpp"
#include "source/suwayomi_manager.hpp"
#include "support/fake_suwayomi.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::source {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// A missing file reads as an empty string. Both alive and StubJava::Pid rely on that: a process
// can vanish before its stat file is read, and the pid file does not exist until the stub has
// started.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A final line feed does not produce an extra empty line. The stub writes one line of arguments
// per launch, so the size of the result is the number of launches.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Alive and not a zombie.
bool alive(pid_t pid) {
  // Signal 0 only asks whether the process exists. Zero and negative numbers are turned away
  // first, because kill would take them as process groups, and Pid returns -1 when it has no
  // number.
  if (pid <= 0 || ::kill(pid, 0) != 0) return false;
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  // The command name stands in parentheses and may itself contain spaces or parentheses, so the
  // search runs from the end. In "123 (java) S" the last parenthesis is at index 9 and the state
  // letter two further on, at 11.
  auto close = stat.rfind(')');
  // A killed child that nobody has waited for still accepts signal 0. Without the test for Z,
  // goneWithin would run to its limit on a process that has already ended.
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

// Checks every 20 ms and once more after the limit, so an end during the last sleep still counts.
// The steady clock keeps the limit independent of changes to the system time.
bool goneWithin(pid_t pid, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (!alive(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return !alive(pid);
}

// A stand-in for `java`: a script that becomes the fake Suwayomi server on a
// fixed port, recording its arguments and process id.
struct StubJava {
  // This must stay the first member, as the paths below are built from it while the struct is
  // being initialised.
  TempDir dir;
  int port = testing::FreePort();
  std::filesystem::path java = dir.Path() / "java";
  std::filesystem::path args = dir.Path() / "args";
  std::filesystem::path pidFile = dir.Path() / "pid";
  std::filesystem::path config = dir.Path() / "server.conf";

  // The text in before runs in the shell ahead of the server, for instance a sleep that delays its
  // first answer. The flags in extra go to the fake server itself.
  explicit StubJava(const std::string& extra = "", const std::string& before = "") {
    // With exec the shell is replaced rather than left as a parent, so the pid the manager knows
    // is the server's own and signals reach it directly. The manager's arguments follow through
    // "$@". The unnamed stream closes at the end of the statement, so the script is complete
    // before anyone runs it.
    std::ofstream(java) << "#!/bin/sh\n"
                        << before << "exec '" << FAKE_SUWAYOMI_BINARY << "' --port " << port << " --pid-file '"
                        << pidFile.string() << "' --args-file '" << args.string() << "' " << extra << " \"$@\"\n";
    std::filesystem::permissions(java, std::filesystem::perms(0755));
    // Both switches start as true so that a test can see the manager rewrite them to false.
    std::ofstream(config) << "server.initialOpenInBrowserEnabled = true\nserver.systemTrayEnabled = true\n";
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port); }
  pid_t Pid() const {
    auto text = readFile(pidFile);
    return text.empty() ? -1 : std::stoi(text);
  }
};

// The stub comes first because the client needs its address, and the manager needs the client. All
// three share one port: the manager launches the stub and learns through the client that it
// answers.
struct ManagerFixture {
  StubJava stub;
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  std::shared_ptr<SuwayomiClient> client;
  std::unique_ptr<SuwayomiManager> manager;

  // The limits are short to keep the tests quick: the wait for readiness polls every 100 ms for up
  // to 10 s, and a process that ignores the interrupt is killed after 300 ms.
  explicit ManagerFixture(const std::string& extra = "", const std::string& before = "",
                          SuwayomiTiming timing = {.ready_limit = 10s, .ready_poll = 100ms, .kill_grace = 300ms})
      : stub(extra, before) {
    client = std::make_shared<SuwayomiClient>(stub.URL(), std::make_shared<httpclient::Client>());
    // The jar need not exist, since its path is merely handed to the stub as an argument.
    manager =
        std::make_unique<SuwayomiManager>(SuwayomiInstall{stub.java.string(), "/opt/x/Suwayomi-Server.jar"}, client,
                                          std::make_shared<util::Logger>(sink), stub.config.string(), timing);
  }
};

TEST(SuwayomiManager, StartsJavaWaitsUntilReadyAndStops) {
  ManagerFixture f;
  auto app = util::Context::Background().WithCancel();
  // The first context covers this call and its wait for readiness, the second the life of the
  // process. The value returned is true only for the call that did the starting.
  auto started = f.manager->EnsureRunning(util::Context::Background(), app);
  ASSERT_TRUE(started) << started.error().message;
  EXPECT_TRUE(*started);
  EXPECT_TRUE(f.manager->Managed());
  EXPECT_TRUE(f.client->Ping(util::Context::Background()));
  // The Java arguments, then -jar and the jar.
  auto args = lines(readFile(f.stub.args));
  ASSERT_EQ(args.size(), 1u);
  // Only the end is compared, which leaves room for other Java options in front. The order matters
  // to Java: options must precede -jar, because whatever follows the jar goes to the program.
  EXPECT_TRUE(
      args[0].ends_with(" -Dsuwayomi.tachidesk.config.server.initialOpenInBrowserEnabled=false "
                        "-Dsuwayomi.tachidesk.config.server.systemTrayEnabled=false -Djava.awt.headless=true -jar "
                        "/opt/x/Suwayomi-Server.jar"))
      << args[0];
  EXPECT_EQ(readFile(f.stub.config), "server.initialOpenInBrowserEnabled = false\nserver.systemTrayEnabled = false\n");
  EXPECT_TRUE(f.sink->Contains("suwayomi_ui_disabled_in_config"));

  // Already answering: nothing more is started.
  EXPECT_FALSE(*f.manager->EnsureRunning(util::Context::Background(), app));
  EXPECT_EQ(lines(readFile(f.stub.args)).size(), 1u);

  // The pid is read while the server runs, so that its end can be checked with the system itself
  // and not just by what the manager reports.
  pid_t pid = f.stub.Pid();
  ASSERT_TRUE(alive(pid));
  f.manager->Stop(3s);
  EXPECT_TRUE(f.sink->Contains("suwayomi_stopped"));
  EXPECT_FALSE(f.manager->Managed());
  EXPECT_TRUE(goneWithin(pid, 2s));
}

// One caller launches the process and the others wait for that same launch: all three succeed, but
// just one gets true. The argument file confirms the single launch from the stub's side.
TEST(SuwayomiManager, ConcurrentConnectsStartOneJava) {
  // Java takes a moment before it answers: every caller arrives during the wait.
  ManagerFixture f("", "sleep 0.5\n");
  auto app = util::Context::Background().WithCancel();
  std::vector<std::thread> callers;
  // The threads only count, and the checks follow after the joins, so the counters have to be
  // atomic.
  std::atomic<int> starts{0}, failures{0};
  for (int i = 0; i < 3; ++i) {
    callers.emplace_back([&] {
      auto r = f.manager->EnsureRunning(util::Context::Background(), app);
      if (!r)
        ++failures;
      else if (*r)
        ++starts;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(lines(readFile(f.stub.args)).size(), 1u);
  f.manager->Stop(2s);
}

TEST(SuwayomiManager, ACrashIsLoggedWithTheEndOfItsErrorOutput) {
  // The stub exits with code 3 after 50 ms, long before the 2 s limit. The call still reports the
  // timeout; the exit code and error output are found in the log.
  ManagerFixture f("--fail-after-ms 50 --exit-code 3", "",
                   {.ready_limit = 2s, .ready_poll = 100ms, .kill_grace = 300ms});
  auto r = f.manager->EnsureRunning(util::Context::Background(), util::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "suwayomi did not become ready within 2s");
  // The log entry may arrive later than the call returns, so the test waits up to 100 times 20 ms,
  // or 2 s, for it.
  for (int i = 0; i < 100 && !f.sink->Contains("suwayomi_process_exited"); ++i) std::this_thread::sleep_for(20ms);
  auto logged = f.sink->Lines();
  auto it = std::find_if(logged.begin(), logged.end(),
                         [](const std::string& l) { return l.find("suwayomi_process_exited") != std::string::npos; });
  ASSERT_NE(it, logged.end());
  EXPECT_NE(it->find("level=WARN"), std::string::npos) << *it;
  EXPECT_NE(it->find("exit status 3"), std::string::npos) << *it;
  EXPECT_NE(it->find("port already in use"), std::string::npos) << *it;
  EXPECT_NE(it->find("stderr line 7"), std::string::npos) << *it;
  // The sought text ends in a backslash and an n, not in a real line feed, and so cannot match a
  // longer number such as 60.
  EXPECT_EQ(it->find("stderr line 6\\n"), std::string::npos) << *it;  // only the last 20 lines
  // The handle stays held after a death of its own.
  EXPECT_TRUE(f.manager->Managed());
}

// Cancelling the application context must be enough, without a call to Stop. The first round ends
// with the interrupt; in the second the stub ignores it, so the kill after the 300 ms grace has to
// do the work.
TEST(SuwayomiManager, TheApplicationsEndInterruptsThenKills) {
  for (bool ignores : {false, true}) {
    SCOPED_TRACE(ignores ? "ignores SIGINT" : "obeys SIGINT");
    ManagerFixture f(ignores ? "--ignore-signals" : "");
    auto app = util::Context::Background().WithCancel();
    auto started = f.manager->EnsureRunning(util::Context::Background(), app);
    // The value must be true as well: false would mean that some other process answers on the
    // port, and the pid read next would not belong to it.
    ASSERT_TRUE(started && *started) << (started ? "something else answers on the port" : started.error().message);
    pid_t pid = f.stub.Pid();
    ASSERT_TRUE(alive(pid));
    app.Cancel();
    EXPECT_TRUE(goneWithin(pid, 5s));
  }
}

TEST(SuwayomiManager, TheCallersContextEndsTheReadinessWait) {
  // Started, but never answers.
  TempDir dir;
  auto java = dir.Path() / "java";
  std::ofstream(java) << "#!/bin/sh\nexec sleep 30\n";
  std::filesystem::permissions(java, std::filesystem::perms(0755));
  auto client = std::make_shared<SuwayomiClient>("http://127.0.0.1:" + std::to_string(testing::FreePort()),
                                                 std::make_shared<httpclient::Client>());
  // The manager also runs with no logger and with an empty path for the configuration file.
  SuwayomiManager m({java.string(), "/x.jar"}, client, nullptr, "");
  // The caller's 300 ms deadline shows up as a Cancelled error with the context's own message,
  // which sets it apart from the manager's "did not become ready" error.
  auto r = m.EnsureRunning(util::Context::Background().WithTimeout(300ms), util::Context::Background());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::Cancelled));
  EXPECT_EQ(r.error().message, "context deadline exceeded");

  // With no Java and no jar there is nothing to launch, so the call fails with the fixed "not
  // found" message.
  SuwayomiManager none({"", ""}, client, nullptr, "");
  auto missing = none.EnsureRunning(util::Context::Background(), util::Context::Background());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, kSuwayomiNotFound);
}

// In these rows a text with at most n + 1 line feeds comes back whole, so one without a final line
// feed can yield more than n lines. With n = 2, "1\n2\n3\n4\n" has four and is cut to its last two
// lines, while "1\n2\n3\n4" has three and keeps all four.
TEST(SuwayomiManager, LastLines) {
  const std::tuple<std::string, size_t, std::string> cases[] = {
      {"a\nb\nc\n", 1, "c\n"},       {"a\nb\nc", 1, "a\nb\nc"},  // two line feeds: all of it
      {"a\nb\nc\n", 5, "a\nb\nc\n"}, {"", 20, ""},
      {"1\n2\n3\n4\n", 2, "3\n4\n"}, {"1\n2\n3\n4", 2, "1\n2\n3\n4"},
  };
  for (const auto& [text, n, want] : cases) EXPECT_EQ(procutil::LastLines(text, n), want) << text << n;
}

TEST(SuwayomiInstall, Detection) {
  TempDir dir;
  auto jar = dir.Write("opt/bin/Suwayomi-Server.jar", "jar");
  auto java = dir.Write("opt/jre/bin/java", "java");
  // The first candidate lacks its Java, so the search must move on to the second. Both files have
  // to exist for a candidate to count.
  std::vector<SuwayomiInstall> candidates = {{(dir.Path() / "missing/java").string(), jar.string()},
                                             {java.string(), jar.string()}};
  // The variables take precedence over the candidates, so values inherited from the shell running
  // the tests would spoil the checks below.
  unsetenv("KORVEL_SUWAYOMI_JAR");
  unsetenv("KORVEL_SUWAYOMI_JAVA");
  auto found = DetectSuwayomiInstall(candidates);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->java_path, java.string());
  EXPECT_FALSE(DetectSuwayomiInstall({{java.string(), "/nope.jar"}}));

  // The variable wins without any check.
  setenv("KORVEL_SUWAYOMI_JAR", "/does/not/exist.jar", 1);
  found = DetectSuwayomiInstall(candidates);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->jar_path, "/does/not/exist.jar");
  // With just the jar variable set, Java falls back to the bare command name instead of the path
  // from a candidate.
  EXPECT_EQ(found->java_path, "java");
  setenv("KORVEL_SUWAYOMI_JAVA", "/usr/lib/jvm/bin/java", 1);
  EXPECT_EQ(DetectSuwayomiInstall(candidates)->java_path, "/usr/lib/jvm/bin/java");
  // The environment belongs to the whole test process, so leaving these set would affect later
  // tests.
  unsetenv("KORVEL_SUWAYOMI_JAR");
  unsetenv("KORVEL_SUWAYOMI_JAVA");

  // Looks for a fixed layout under the data folder, the same one that ProvisionSuwayomi creates:
  // the jar in vendor/suwayomi/bin and Java in vendor/suwayomi/jre/bin.
  EXPECT_FALSE(DetectVendoredInstall(dir.Path()));
  dir.Write("vendor/suwayomi/bin/Suwayomi-Server.jar", "jar");
  dir.Write("vendor/suwayomi/jre/bin/java", "java");
  auto vendored = DetectVendoredInstall(dir.Path());
  ASSERT_TRUE(vendored);
  EXPECT_EQ(vendored->java_path, (dir.Path() / "vendor/suwayomi/jre/bin/java").string());
}

// --- Provisioning against a loopback server and real ZIP files.

struct ZipEntry {
  // A name ending in a slash makes the entry a folder.
  std::string name;
  std::string content;  // ignored for folders and links
  // A full Unix mode in octal with the file type in front: 0100 for a regular file, 040 for a
  // folder, 0120 for a link.
  uint32_t mode = 0100644;
};

// Writes the archive and returns its SHA-256 as lower-case hex, the form in which
// ProvisionSuwayomi takes the expected digest.
std::string buildZip(const std::filesystem::path& path, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  // libzip reads the buffers only when the archive is closed, and the 0 passed with them leaves
  // their ownership here. A list keeps its elements in place as it grows; a vector could move them
  // and leave libzip with dangling pointers.
  std::list<std::string> contents;  // read by zip_close
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with("/")) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      const auto& copy = contents.emplace_back(e.content);
      zip_source_t* src = zip_source_buffer(za, copy.data(), copy.size(), 0);
      idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    // For Unix entries the mode sits in the upper 16 bits of the external attributes. This is the
    // sole place where set-uid bits and links enter the archive: a link is an ordinary entry whose
    // mode says so.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.mode << 16);
  }
  zip_close(za);
  // The digest covers the finished file, so it can be taken only after zip_close has written it.
  std::string bytes = readFile(path);
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), md, &n, EVP_sha256(), nullptr);
  std::string hex;
  for (unsigned int i = 0; i < n; ++i) hex += fmt::format("{:02x}", md[i]);
  return hex;
}

// A release has one top folder, whose name contains the version. Unpacking strips it, so that
// ".../bin/Suwayomi-Server.jar" lands in vendor/suwayomi/bin, and skips files outside it.
const std::vector<ZipEntry> kRelease = {
    {"Suwayomi-Server-v2.3.2243-linux-x64/", "", 040755},
    {"Suwayomi-Server-v2.3.2243-linux-x64/bin/Suwayomi-Server.jar", "the jar"},
    {"Suwayomi-Server-v2.3.2243-linux-x64/jre/bin/java", "#!/bin/sh\n", 0104777},  // set-uid, world-writable
    {"README.md", "at the root, skipped"},
};

TEST(ProvisionSuwayomi, DownloadsChecksAndUnpacks) {
  testing::FakeSuwayomi server;
  // One folder holds the archive to be served and the other receives the installation, so the
  // listing of vendor below shows nothing but what provisioning left there.
  TempDir work, data;
  auto digest = buildZip(work.Path() / "release.zip", kRelease);
  server.SetFile("/release.zip", "application/zip", readFile(work.Path() / "release.zip"));
  httpclient::Client http;
  auto sink = std::make_shared<util::MemorySink>();
  auto log = std::make_shared<util::Logger>(sink);

  auto install = ProvisionSuwayomi(util::Context::Background(), data.Path(), http,
                                   {server.BaseURL() + "/release.zip", digest}, log);
  ASSERT_TRUE(install) << install.error().message;
  const auto vendor = data.Path() / "vendor";
  EXPECT_EQ(install->jar_path, (vendor / "suwayomi/bin/Suwayomi-Server.jar").string());
  EXPECT_EQ(install->java_path, (vendor / "suwayomi/jre/bin/java").string());
  EXPECT_EQ(readFile(install->jar_path), "the jar");
  EXPECT_FALSE(std::filesystem::exists(vendor / "suwayomi/README.md"));
  struct stat st {};
  ASSERT_EQ(::stat(install->java_path.c_str(), &st), 0);
  // The mask 07777 keeps the set-uid bit visible in the comparison. The archive says 04777;
  // dropping set-uid (04000) and write access for group and others (022) gives 0755.
  EXPECT_EQ(st.st_mode & 07777, 0755u);  // no set-uid, no write for others
  // Nothing left beside the installation.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(vendor)) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"suwayomi"});
  for (auto event : {"suwayomi_provisioning_download_started", "suwayomi_provisioning_download_completed",
                     "suwayomi_provisioning_extracted"}) {
    EXPECT_TRUE(sink->Contains(event)) << event;
  }

  // There already: no second download.
  server.SetFile("/release.zip", "application/zip", "changed");
  EXPECT_TRUE(ProvisionSuwayomi(util::Context::Background(), data.Path(), http,
                                {server.BaseURL() + "/release.zip", digest}, log));
}

// Each row must fail with its own message, leave no download or staging folder behind, and produce
// nothing that DetectVendoredInstall would accept.
TEST(ProvisionSuwayomi, RefusesWhatItCannotTrust) {
  testing::FakeSuwayomi server;
  TempDir work;
  httpclient::Client http;
  struct Case {
    std::string name;
    std::vector<ZipEntry> entries;
    bool wrong_digest;
    std::string error;
  };
  // The names are judged after the top folder is stripped: "Suwayomi-Server/../../x" becomes
  // "../../x" and climbs out of the staging folder, and "Suwayomi-Server//etc/cron.d/x" becomes an
  // absolute path. The last row unpacks without trouble but lacks the jar and Java.
  const Case cases[] = {
      {"digest mismatch", kRelease, true, "download suwayomi: checksum mismatch: got "},
      {"escaping entry",
       {{"Suwayomi-Server/bin/Suwayomi-Server.jar", "jar"}, {"Suwayomi-Server/../../x", "evil"}},
       false,
       "extract suwayomi: zip entry escapes destination: Suwayomi-Server/../../x"},
      {"absolute entry",
       {{"Suwayomi-Server//etc/cron.d/x", "evil"}},
       false,
       "extract suwayomi: zip entry escapes destination: Suwayomi-Server//etc/cron.d/x"},
      {"link entry",
       {{"Suwayomi-Server/jre/bin/java", "/bin/sh", 0120777}},
       false,
       "extract suwayomi: zip entry is a link: Suwayomi-Server/jre/bin/java"},
      {"files missing",
       {{"Suwayomi-Server/bin/other.jar", "jar"}},
       false,
       "extracted suwayomi but expected files are missing under "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each row, so that no row can find files from an earlier one.
    TempDir data;
    auto digest = buildZip(work.Path() / "release.zip", c.entries);
    server.SetFile("/release.zip", "application/zip", readFile(work.Path() / "release.zip"));
    auto r =
        ProvisionSuwayomi(util::Context::Background(), data.Path(), http,
                          {server.BaseURL() + "/release.zip", c.wrong_digest ? std::string(64, 'a') : digest}, nullptr);
    ASSERT_FALSE(r);
    // Only the beginning is compared, because some messages go on with a computed digest or a
    // temporary path.
    EXPECT_TRUE(r.error().message.starts_with(c.error)) << r.error().message;
    EXPECT_FALSE(std::filesystem::exists(data.Path() / "evil"));
    // This is where the climbing entry would land: two levels up from vendor/.extract-suwayomi-tmp
    // is the data folder itself.
    EXPECT_FALSE(std::filesystem::exists(data.Path() / "x"));
    EXPECT_FALSE(std::filesystem::exists(data.Path() / "vendor/.download-suwayomi.zip"));
    EXPECT_FALSE(std::filesystem::exists(data.Path() / "vendor/.extract-suwayomi-tmp"));
    EXPECT_FALSE(DetectVendoredInstall(data.Path()));
  }

  // Without a release address or digest built in, nothing is fetched.
  TempDir data;
  auto off = ProvisionSuwayomi(util::Context::Background(), data.Path(), http, {"", ""}, nullptr);
  ASSERT_FALSE(off);
  EXPECT_FALSE(std::filesystem::exists(data.Path() / "vendor"));
}

TEST(ProvisionSuwayomi, AHalfReplacedInstallationIsProvisionedAgain) {
  // What a failure between removing the old folder and the rename leaves:
  // no usable installation, which the next start provisions again.
  testing::FakeSuwayomi server;
  TempDir work, data;
  auto digest = buildZip(work.Path() / "release.zip", kRelease);
  server.SetFile("/release.zip", "application/zip", readFile(work.Path() / "release.zip"));
  // Java without the jar is no installation, so provisioning must go ahead and replace this folder
  // rather than keep it.
  data.Write("vendor/suwayomi/jre/bin/java", "half");
  // A staging folder from an interrupted run must not get in the way, and its jar must not reach
  // the result; the contents checked at the end tell old files from new ones.
  data.Write("vendor/.extract-suwayomi-tmp/bin/Suwayomi-Server.jar", "stale staging");
  ASSERT_FALSE(DetectVendoredInstall(data.Path()));
  httpclient::Client http;
  auto install = ProvisionSuwayomi(util::Context::Background(), data.Path(), http,
                                   {server.BaseURL() + "/release.zip", digest}, nullptr);
  ASSERT_TRUE(install) << install.error().message;
  EXPECT_EQ(readFile(install->jar_path), "the jar");
  EXPECT_EQ(readFile(install->java_path), "#!/bin/sh\n");
}

// --- The whole program: the managed child never outlives the server.

TEST(SuwayomiLifecycle, TheManagedChildEndsWithTheServer) {
  // An orderly stop lets the server end its child itself. SIGKILL gives it no chance to run any
  // code, so the child has to end without the server's help.
  for (bool killServer : {false, true}) {
    SCOPED_TRACE(killServer ? "server killed outright" : "server stopped");
    StubJava stub;
    testing::ServerProcess::Options o;
    // The jar does not exist, which is fine because the variable is taken without a check; the
    // stub stands in for Java.
    o.env["KORVEL_SUWAYOMI_JAR"] = "/opt/x/Suwayomi-Server.jar";
    o.env["KORVEL_SUWAYOMI_JAVA"] = stub.java.string();
    o.env["KORVEL_SUWAYOMI_URL"] = stub.URL() + "/";
    o.env["XDG_DATA_HOME"] = stub.dir.Str();
    testing::ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Failure();
    // Sources can be registered only after the child has answered, so from here on its pid file
    // can be read.
    ASSERT_TRUE(srv.WaitForStdout("suwayomi_sources_registered", 20s)) << srv.Stdout();
    EXPECT_NE(srv.Stdout().find("suwayomi_process_started"), std::string::npos);
    pid_t child = stub.Pid();
    ASSERT_TRUE(alive(child));
    if (killServer) {
      srv.Signal(SIGKILL);
      srv.Wait(10s);
    } else {
      EXPECT_EQ(srv.Stop(), 0);
      auto out = srv.Stdout();
      // A failed find returns the largest possible value, so being less than npos simply means
      // that the text was found.
      EXPECT_LT(out.find("server_stopped"), std::string::npos);
      EXPECT_NE(out.find("suwayomi_stopped"), std::string::npos) << out;
    }
    EXPECT_TRUE(goneWithin(child, 5s));
  }
}

// The attempt to connect is logged before "server_started", so a slow failure there would delay
// the start of the whole program.
TEST(SuwayomiLifecycle, NothingAtTheAddressDoesNotHoldUpStartUp) {
  testing::ServerProcess::Options o;
  int closed = testing::FreePort();
  o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
  // The trailing slashes must be gone from the address in the log line sought below.
  o.env["KORVEL_SUWAYOMI_URL"] = "http://127.0.0.1:" + std::to_string(closed) + "///";
  testing::ServerProcess srv(o);
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto out = srv.Stdout();
  auto disabled = out.find("suwayomi_management_disabled");
  auto unavailable = out.find("suwayomi_unavailable url=http://127.0.0.1:" + std::to_string(closed) + " error=");
  auto started = out.find("server_started");
  // All three must be found before their positions are compared: npos is larger than any position,
  // so a missing later line would let the order checks pass.
  ASSERT_NE(disabled, std::string::npos) << out;
  ASSERT_NE(unavailable, std::string::npos) << out;
  ASSERT_NE(started, std::string::npos) << out;
  EXPECT_LT(disabled, unavailable);
  EXPECT_LT(unavailable, started);
  // Refused at once, not cut by the 10-second limit.
  EXPECT_EQ(out.find("context deadline exceeded"), std::string::npos) << out;
  EXPECT_EQ(srv.Stop(), 0);

  // Only "0" turns management off.
  o.env["KORVEL_SUWAYOMI_MANAGED"] = "false";
  // With management still on and no installation found, the program turns to provisioning, whose
  // log line replaces the one about disabled management.
  testing::ServerProcess managed(o);
  ASSERT_TRUE(managed.Start()) << managed.Failure();
  EXPECT_EQ(managed.Stdout().find("suwayomi_management_disabled"), std::string::npos);
  EXPECT_NE(managed.Stdout().find("suwayomi_provisioning_unavailable"), std::string::npos) << managed.Stdout();
}

}  // namespace
}  // namespace korvel::source
