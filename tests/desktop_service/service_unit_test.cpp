// The unit text that `install` writes, as systemd itself reads it.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>

#include "desktop/service_unit.hpp"
#include "procutil/process.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace korvel::desktop {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

TEST(ServiceUnit, ExecWordsAreQuotedTheWaySystemdReadsThem) {
  struct Case {
    std::string_view word, want;
    // True for the first word of ExecStart, where "$" stays single while "%" is still doubled.
    bool program = false;
  };
  // In "a b$c%d" the blank brings the quotes, "$" becomes "$$" and "%" becomes "%%", giving "a
  // b$$c%%d" inside quotes. The empty word becomes a pair of quotes, else it would vanish from the
  // command line.
  const Case cases[] = {
      {"/opt/$x/100%/k", "/opt/$x/100%%/k", true},  // no variables in the program's path
      {"serve", "serve"},
      {"/usr/local/bin/korvel", "/usr/local/bin/korvel"},
      {"/home/a b/Korvel", "\"/home/a b/Korvel\""},
      {"tab\there", "\"tab\there\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"back\\slash", "\"back\\\\slash\""},
      {"it's", "\"it's\""},
      {";", "\";\""},  // alone, it would start a second command
      {"100%", "100%%"},
      {"$HOME", "$$HOME"},
      {"a b$c%d", "\"a b$$c%%d\""},
      {"", "\"\""},
      {"séries", "séries"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(QuoteExecWord(c.word, c.program), c.want);
  }
}

TEST(ServiceUnit, TextRunsServeAsTheOwnerWithTheDataFolderPinned) {
  auto text = UnitText({"/opt/my apps/korvel", "/home/anne/.local/share/Korvel", false, "anne"});
  ASSERT_TRUE(text) << text.error().message;
  // The line breaks on both sides make this match a whole line: "User=annex" would not pass.
  EXPECT_NE(text->find("\nUser=anne\n"), std::string::npos) << *text;
  EXPECT_NE(text->find("\nExecStart=\"/opt/my apps/korvel\" serve --data-dir /home/anne/.local/share/Korvel\n"),
            std::string::npos)
      << *text;
  EXPECT_NE(text->find("\nRestart=on-failure\n"), std::string::npos);
  EXPECT_NE(text->find("\nKillMode=process\n"), std::string::npos);
  EXPECT_NE(text->find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos);

  auto withTailscale = UnitText({"/usr/bin/korvel", "/srv/k", true, "anne"});
  ASSERT_TRUE(withTailscale);
  EXPECT_NE(withTailscale->find("\nExecStart=/usr/bin/korvel serve --data-dir /srv/k --tailscale\n"),
            std::string::npos)
      << *withTailscale;
}

// Each row breaks one field and keeps the others valid, so the refusal can only come from that
// field. The data folder with a line break would otherwise put a "[Service]" line of its own into
// the unit, and "%u" would be expanded by systemd.
TEST(ServiceUnit, RefusesWhatAUnitCannotCarry) {
  struct Case {
    const char* name;
    UnitSpec spec;
  };
  const Case cases[] = {
      {"relative program", {"korvel", "/d", false, "anne"}},
      {"newline in the data folder", {"/usr/bin/korvel", "/d\n[Service]", false, "anne"}},
      {"control character in the program", {"/usr/bin/k\x01", "/d", false, "anne"}},
      {"empty data folder", {"/usr/bin/korvel", "", false, "anne"}},
      {"specifier in the account", {"/usr/bin/korvel", "/d", false, "%u"}},
      {"blank in the account", {"/usr/bin/korvel", "/d", false, "an ne"}},
      {"numeric account", {"/usr/bin/korvel", "/d", false, "1000"}},
      {"account starting with a dash", {"/usr/bin/korvel", "/d", false, "-x"}},
      {"empty account", {"/usr/bin/korvel", "/d", false, ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(UnitText(c.spec));
  }
}

// systemd-analyze verify reads the unit with systemd's own parser (it needs no
// running systemd) and checks that the program exists and is executable.
TEST(ServiceUnit, SystemdAcceptsTheUnit) {
  const std::string analyze = procutil::LookPath("systemd-analyze");
  if (analyze.empty()) GTEST_SKIP() << "systemd-analyze is not installed";
  TempDir d;
  // Writes the text to the same unit path, runs systemd-analyze to its end and returns its exit
  // status with both output streams joined. No status within 60 seconds gives -1, which the
  // callers see as a failure.
  auto verify = [&](const std::string& text) {
    const fs::path unit = d.Write("units/korvel.service", text);
    testing::ServerProcess::Options o;
    o.binary = analyze;
    o.args = {"verify", unit.string()};
    // systemd-analyze is a command that ends, not a server that answers health requests, so
    // starting it must not wait for one.
    o.wait_healthy = false;
    testing::ServerProcess p(o);
    EXPECT_TRUE(p.Start()) << p.Failure();
    auto st = p.Wait(std::chrono::seconds(60));
    return std::make_pair(st.value_or(-1), p.Stdout() + p.Stderr());
  };
  // A machine where verify cannot work at all (no systemd data) skips.
  if (verify("[Service]\nExecStart=/bin/true\n").first != 0) GTEST_SKIP() << "systemd-analyze verify does not work here";

  // A program and a data folder with the characters that need care.
  const fs::path exe = d / "my apps $HOME 100%" / "korvel";
  // The folder name holds blanks, "$" and "%", and the copy of /bin/true is a real executable, so
  // a complaint from verify points at the quoting and not at a missing program.
  fs::create_directories(exe.parent_path());
  fs::copy_file("/bin/true", exe);
  ::chmod(exe.c_str(), 0755);
  for (bool tailscale : {false, true}) {
    SCOPED_TRACE(tailscale);
    auto text = UnitText({exe.string(), (d / "data \"dir\" ; x").string(), tailscale, "daemon"});
    ASSERT_TRUE(text) << text.error().message;
    auto [status, output] = verify(*text);
    EXPECT_EQ(status, 0) << output;
    // The output must be empty as well, because a warning can come with status 0.
    EXPECT_EQ(output, "") << *text;
  }
  // And the check can fail: a program that is not there.
  auto missing = UnitText({(d / "nothing here/korvel").string(), "/d", false, "daemon"});
  // UnitText checks the form of the path and not the disk, so it accepts a program that is not
  // there. Only verify notices.
  ASSERT_TRUE(missing);
  EXPECT_NE(verify(*missing).first, 0);
}

}  // namespace
}  // namespace korvel::desktop
