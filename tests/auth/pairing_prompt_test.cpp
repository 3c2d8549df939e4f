// The console pairing prompt and its QR code.
#include <gtest/gtest.h>

#include <cstdio>

#include "auth/manager.hpp"
#include "auth/pairing_prompt.hpp"
#include "auth/token.hpp"
#include "console_qr.hpp"
#include "support/fresh_db.hpp"

namespace korvel::auth {
namespace {

// Checks what the console pairing prompt prints, logs and stores, and that the QR text decodes
// back to its link. Each prompt test passes a number of active devices, a base URL, a console flag
// and a temporary stream, then looks at three outcomes: the stream's text, the lines in the memory
// sink and the rows in pairing_tokens. The fixture gives each test its own database, log and
// stream, so counts start from nothing.
const util::Context ctx;

// The rewind is needed because the prompt leaves the stream positioned after its own output; C
// also requires a repositioning call between writing to and reading from one stream.
std::string readAll(FILE* f) {
  std::rewind(f);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  return out;
}

TEST(RenderQR, ShapeAndDecoding) {
  const std::string link = "http://192.168.1.20:8787/pair?t=" + GenerateToken().value().raw;
  auto qr = RenderQR(link).value();
  // Square symbol of odd size plus the 4-module border on each side: an odd
  // number of rows, so the last line is the lone bottom row of the border.
  std::vector<std::string> lines;
  for (size_t p = 0, e; (e = qr.find('\n', p)) != std::string::npos; p = e + 1) lines.push_back(qr.substr(p, e - p));
  ASSERT_GT(lines.size(), 10u);
  std::string lastRow;
  // The step is 3 because "▀" takes three bytes in UTF-8: a line of 111 bytes must equal 37
  // blocks. Any other glyph in the line breaks the comparison.
  for (size_t i = 0; i < lines.back().size(); i += 3) lastRow += "▀";
  EXPECT_EQ(lines.back(), lastRow) << "a light border row drawn as upper halves";
  EXPECT_EQ(lines.front().find(' '), std::string::npos) << "the top border is light";

  testing::TempDir dir;
  auto img = (dir / "qr.pgm").string();
  ASSERT_TRUE(testing::WriteConsoleQRImage(qr, img));
  EXPECT_EQ(testing::ZbarDecode(img), link);
}

// The largest QR symbol holds 2953 bytes, so 8000 cannot fit at any error correction level.
TEST(RenderQR, TooLongFails) { EXPECT_FALSE(RenderQR(std::string(8000, 'x'))); }

// Declaration order matters: f comes first because the repositories and the manager are built from
// f.db, and it is destroyed after them.
class PromptTest : public ::testing::Test {
 protected:
  testing::FreshDb f;
  repository::PairingRepository pairing{f.db};
  Manager m{repository::SessionRepository(f.db), repository::DeviceRepository(f.db), pairing};
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  util::Logger log{sink};
  FILE* out = std::tmpfile();
  ~PromptTest() override { std::fclose(out); }

  int64_t tokens() {
    auto c = f.db->Acquire();
    return c.QueryInt("SELECT COUNT(*) FROM pairing_tokens").value();
  }
};

TEST_F(PromptTest, NothingWhenADeviceIsActive) {
  printPairingCodeIfNeeded(ctx, m, log, 1, "http://127.0.0.1:8787", true, out);
  EXPECT_EQ(readAll(out), "");
  EXPECT_TRUE(sink->Lines().empty());
  EXPECT_EQ(tokens(), 0);
}

TEST_F(PromptTest, ConsoleGetsTheLinkTheLogDoesNot) {
  printPairingCodeIfNeeded(ctx, m, log, 0, "http://127.0.0.1:8787", true, out);
  std::string printed = readAll(out);

  const std::string prefix = "http://127.0.0.1:8787/pair?t=";
  auto p = printed.find(prefix);
  ASSERT_NE(p, std::string::npos) << printed;
  std::string token = printed.substr(p + prefix.size(), kTokenLength);
  EXPECT_TRUE(pairing.GetByTokenHash(ctx, HashToken(token))) << "the printed token is a live one";
  // Searching backwards from position 0 can only match at the very start, so this is a prefix test
  // that yields 0 or npos.
  EXPECT_EQ(printed.rfind("\nNo paired device yet. Scan this QR code or open the URL below\n"
                          "(valid 9 minutes, single use):\n\n",
                          0),
            0u)
      << printed;
  EXPECT_TRUE(printed.ends_with(prefix + token + "\n\n"));

  testing::TempDir dir;
  auto img = (dir / "console.pgm").string();
  ASSERT_TRUE(testing::WriteConsoleQRImage(printed, img));
  EXPECT_EQ(testing::ZbarDecode(img), prefix + token);

  auto lines = sink->Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("pairing_required"), std::string::npos);
  EXPECT_NE(lines[0].find("http://127.0.0.1:8787/pair"), std::string::npos);
  EXPECT_NE(lines[0].find("expires_in_minutes=9"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find(token), std::string::npos) << "no live credential in the log";
  EXPECT_EQ(lines[0].find("?t="), std::string::npos);
}

TEST_F(PromptTest, WithoutConsoleOnlyTheLog) {
  printPairingCodeIfNeeded(ctx, m, log, 0, "https://host.example", false, out);
  EXPECT_EQ(readAll(out), "");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("pairing_required"), std::string::npos);
  EXPECT_EQ(tokens(), 1) << "a token is still issued for the local pairing page";
}

TEST_F(PromptTest, QRFailureFallsBackToThePlainLink) {
  // The link passes the QR capacity of 2953 bytes, so rendering fails once the token exists; the
  // user must still get that token, as a plain link.
  const std::string base = "http://h/" + std::string(5000, 'p');
  printPairingCodeIfNeeded(ctx, m, log, 0, base, true, out);
  std::string printed = readAll(out);
  EXPECT_EQ(printed.rfind("Pairing URL: " + base + "/pair?t=", 0), 0u);
  bool logged = false;
  for (auto& l : sink->Lines()) logged |= l.find("pairing_qr_generation_failed") != std::string::npos;
  EXPECT_TRUE(logged);
}

TEST_F(PromptTest, IssueFailureIsLogged) {
  // With the database closed no token can be stored. The single log line also shows that no
  // pairing_required entry follows the failure.
  f.db->Close();
  printPairingCodeIfNeeded(ctx, m, log, 0, "http://127.0.0.1:8787", true, out);
  EXPECT_EQ(readAll(out), "");
  ASSERT_EQ(sink->Lines().size(), 1u);
  EXPECT_NE(sink->Lines()[0].find("pairing_token_issue_failed"), std::string::npos);
}

}  // namespace
}  // namespace korvel::auth
