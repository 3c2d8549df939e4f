/*
 * Checks two kinds of download made through the HTTP client: FetchText, which returns a short
 * text, and DownloadAndVerifySHA256, which puts a file in place only if its digest matches. A fake
 * server supplies the bytes, and can cut or stall them half way. Results are judged by listing the
 * whole destination folder, so a forgotten temporary file fails a test just as a wrong final file
 * does.
 */
#include "fetch/fetch.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "support/fake_suwayomi.hpp"
#include "support/temp_dir.hpp"

namespace korvel::fetch {
namespace {

using namespace std::chrono_literals;
using testing::FakeSuwayomi;

// SHA-256 of "hello world".
constexpr std::string_view kHelloDigest = "b94d27b9934d3e08a52e52d7da7dabfac484efe37a5380ee9088f7ace2efcde9";

// Sorted because directory_iterator gives entries in no set order, and callers compare the list as
// a whole.
std::vector<std::string> folderEntries(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty string,
// so an empty result does not prove that the file exists.
std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(FetchText, CutsAt4096BytesAndWantsStatus200) {
  FakeSuwayomi fake;
  std::string body(5000, 'm');
  // Index 4095 is the last byte that fits in 4096, so finding Z at the end shows that the cut is
  // not one byte off.
  body[4095] = 'Z';
  fake.SetFile("/manifest.json", "application/json", body);
  httpclient::Client client;
  // A longer text is cut and still counts as success; the limit is not an error here.
  auto text = FetchText(util::Context::Background(), client, fake.BaseURL() + "/manifest.json");
  ASSERT_TRUE(text) << text.error().message;
  EXPECT_EQ(text->size(), 4096u);
  EXPECT_EQ(text->back(), 'Z');

  fake.SetFile("/short", "text/plain", "abc");
  EXPECT_EQ(*FetchText(util::Context::Background(), client, fake.BaseURL() + "/short"), "abc");

  // The client returns a 404 as a normal answer; FetchText turns any such status into an error, so
  // an error page is never taken for the text.
  auto missing = FetchText(util::Context::Background(), client, fake.BaseURL() + "/nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "unexpected status 404 Not Found");
}

TEST(DownloadAndVerifySHA256, KeepsOnlyAVerifiedFile) {
  FakeSuwayomi fake;
  fake.SetFile("/release.zip", "application/zip", "hello world");
  httpclient::Client client;
  testing::TempDir dir;
  const auto dest = dir.Path() / "release.zip";
  const std::string url = fake.BaseURL() + "/release.zip";

  // The digest is compared exactly as given: the same value in upper case, or with a trailing
  // space, must be refused although the bytes are right.
  std::string upper(kHelloDigest);
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  struct Case {
    std::string name, url, digest, error;
  };
  const Case failures[] = {
      {"upper-case digest", url, upper, "checksum mismatch: got " + std::string(kHelloDigest) + ", want " + upper},
      {"other digest", url, std::string(64, '0'),
       "checksum mismatch: got " + std::string(kHelloDigest) + ", want " + std::string(64, '0')},
      {"digest with a space", url, std::string(kHelloDigest) + " ",
       "checksum mismatch: got " + std::string(kHelloDigest) + ", want " + std::string(kHelloDigest) + " "},
      {"404", fake.BaseURL() + "/nope", std::string(kHelloDigest), "unexpected status 404 Not Found"},
  };
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    // Something already at the destination does not survive a failed download either.
    std::ofstream(dest) << "old";
    auto r = DownloadAndVerifySHA256(util::Context::Background(), client, c.url, c.digest, dest);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.error);
    // An empty folder means that the old file, the rejected download and any temporary file are
    // all gone.
    EXPECT_TRUE(folderEntries(dir.Path()).empty());
  }

  auto ok = DownloadAndVerifySHA256(util::Context::Background(), client, url, std::string(kHelloDigest), dest);
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(readFile(dest), "hello world");
  // The failures left the folder empty, so a single entry shows that success leaves no temporary
  // file beside the result.
  EXPECT_EQ(folderEntries(dir.Path()), std::vector<std::string>{"release.zip"});
}

TEST(DownloadAndVerifySHA256, ACutDownloadLeavesNothingUnderTheFinalName) {
  FakeSuwayomi fake;
  const std::string payload(200000, 'p');
  fake.SetFile("/cut", "application/zip", payload);
  fake.SetBehaviour("GET /cut", {.cut_after = 100000});
  fake.SetFile("/stall", "application/zip", payload);
  // Unlike /cut, this answer hangs after 100000 of its 200000 bytes, which leaves time to look at
  // the folder in mid-download.
  fake.SetBehaviour("GET /stall", {.cut_after = 100000, .stall = true});
  httpclient::Client client;
  testing::TempDir dir;
  const auto dest = dir.Path() / "suwayomi.zip";

  auto cut = DownloadAndVerifySHA256(util::Context::Background(), client, fake.BaseURL() + "/cut",
                                     std::string(kHelloDigest), dest);
  ASSERT_FALSE(cut);
  EXPECT_TRUE(folderEntries(dir.Path()).empty());

  // Half way through, the bytes so far sit under a temporary name only: a
  // crash at this point leaves no file a later run could take for the download.
  auto ctx = util::Context::Background().WithCancel();
  // Polls for at most 1000 * 10 ms, about 10 seconds, and then cancels in any case, so the stalled
  // download ends even if the expected file never shows up.
  std::thread watcher([&] {
    for (int i = 0; i < 1000; ++i) {
      auto entries = folderEntries(dir.Path());
      // The size check waits until every byte sent before the stall is on disk; an earlier look
      // could miss data written under the final name.
      if (!entries.empty() && std::filesystem::file_size(dir.Path() / entries[0]) >= 100000) {
        EXPECT_FALSE(std::filesystem::exists(dest));
        // Only the prefix is checked, because the rest of the temporary name is not fixed.
        EXPECT_TRUE(entries[0].starts_with(".suwayomi.zip.part-")) << entries[0];
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    ctx.Cancel();
  });
  auto stalled = DownloadAndVerifySHA256(ctx, client, fake.BaseURL() + "/stall", std::string(kHelloDigest), dest);
  // The watcher uses ctx, dir and dest by reference, so it has to finish before the test can
  // return.
  watcher.join();
  ASSERT_FALSE(stalled);
  // The cancellation must keep its kind on the way up through the download, and the partial file
  // must be removed in this case too.
  EXPECT_TRUE(stalled.error().Is(ErrorKind::Cancelled));
  EXPECT_TRUE(folderEntries(dir.Path()).empty());
}

}  // namespace
}  // namespace korvel::fetch
