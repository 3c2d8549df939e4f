// The real korvel binary on libraries that go wrong in ways the main suite's
// does not: a folder name that is not UTF-8, and a database that fails under
// a request.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <boost/json.hpp>
#include <vips/vips8>

#include "database/database.hpp"
#include "database/sqlite.hpp"
#include "support/http_client.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "thumb/cache.hpp"

using namespace korvel;
using namespace std::chrono_literals;
namespace json = boost::json;
namespace fs = std::filesystem;
using korvel::testing::HttpClient;
using korvel::testing::ServerProcess;

namespace {

// Starts the server on small libraries built for one test, then checks what a client receives when
// something underneath is wrong. Image files are written first, since Running::start launches the
// process on that folder and polls the list until the expected number of series shows. One test
// follows a badly named folder from the list through the detail and the page list to the image
// bytes. The other removes a table behind the server's back and compares the short answer with the
// detailed log line.
void jpeg(const fs::path& p) {
  fs::create_directories(p.parent_path());
  vips::VImage::black(60, 90)
      .new_from_image(std::vector<double>{200, 40, 40})
      .cast(VIPS_FORMAT_UCHAR)
      .jpegsave(p.c_str());
}

// Parses as strict JSON (Boost refuses ill-formed UTF-8); fails the test otherwise.
json::value strictJSON(const std::string& body) {
  // The error_code overload keeps a bad body from throwing, so the failure message can show the
  // text that was refused.
  boost::system::error_code ec;
  json::value v = json::parse(body, ec);
  EXPECT_FALSE(ec) << ec.message() << ": " << body;
  return v;
}

// Members are destroyed in reverse order: the client, then the server process, then the folder it
// was serving.
struct Running {
  korvel::testing::TempDir root;
  std::unique_ptr<ServerProcess> srv;
  std::unique_ptr<HttpClient> client;

  // Serves root/library; waits until the first scan has listed `series` series.
  void start(size_t series) {
    // The library must be filled before this call, because the wait below counts the series found
    // in it.
    thumb::InitImaging();
    ServerProcess::Options o;
    o.env["KORVEL_LIBRARY_DIR"] = (root.Path() / "library").string();
    o.env["KORVEL_SUWAYOMI_MANAGED"] = "0";
    o.env["KORVEL_SUWAYOMI_URL"] = "http://127.0.0.1:1";
    srv = std::make_unique<ServerProcess>(o);
    ASSERT_TRUE(srv->Start()) << srv->Failure();
    client = std::make_unique<HttpClient>(korvel::testing::PairFirstClient(srv->BaseURL()));
    // Waits up to about 30 seconds, 300 tries of 100 ms. Running out of time is not reported here;
    // the caller's own checks on the list then fail.
    for (int i = 0; i < 300; ++i) {
      auto r = client->Get("/api/v1/mangas");
      boost::system::error_code ec;
      auto v = json::parse(r.body, ec);
      if (r.status == 200 && !ec && v.at("mangas").as_array().size() == series) return;
      std::this_thread::sleep_for(100ms);
    }
  }
};

}  // namespace

TEST(OddLibrary, FolderNameThatIsNotUTF8) {
  Running s;
  const fs::path lib = s.root.Path() / "library";
  const std::string bad =
      "Bad\xff"
      "Name";  // a legal Linux name, not UTF-8
  const fs::path page = lib / bad / "Chapitre 1" / "001.jpg";
  jpeg(page);
  // A well-named neighbour, to show that one bad name does not cost the rest of the list.
  jpeg(lib / "Plain" / "Chapitre 1" / "001.jpg");
  s.start(2);

  // The whole list stays JSON: the bad byte shows as U+FFFD.
  auto list = s.client->Get("/api/v1/mangas");
  ASSERT_EQ(list.status, 200);
  const json::value listed = strictJSON(list.body);
  ASSERT_EQ(listed.at("mangas").as_array().size(), 2u) << list.body;
  // Zero stands for "not found"; the assertion after the loop stops the test in that case.
  int64_t id = 0;
  for (const auto& m : listed.at("mangas").as_array())
    if (m.at("title") == "Bad\xEF\xBF\xBDName") id = m.at("id").as_int64();
  ASSERT_NE(id, 0) << list.body;

  auto detail = s.client->Get("/api/v1/mangas/" + std::to_string(id));
  ASSERT_EQ(detail.status, 200);
  const json::value d = strictJSON(detail.body);
  EXPECT_EQ(d.at("title"), "Bad\xEF\xBF\xBDName");
  ASSERT_EQ(d.at("chapters").as_array().size(), 1u);

  // Reading still goes through the real folder name.
  const int64_t chapter = d.at("chapters").at(0).at("id").as_int64();
  auto pages = s.client->Get("/api/v1/chapters/" + std::to_string(chapter) + "/pages");
  ASSERT_EQ(pages.status, 200) << pages.body;
  const auto url = std::string(strictJSON(pages.body).at("pages").at(0).at("url").as_string());
  auto image = s.client->Get(url);
  ASSERT_EQ(image.status, 200);
  // Equal bytes prove that the lookup used the name on disk, since no folder exists under the name
  // with the replacement character.
  EXPECT_EQ(image.body, korvel::testing::ReadFile(page));
}

TEST(OddLibrary, ServerFaultAnswersItsMessageAndLogsItsCause) {
  Running s;
  jpeg(s.root.Path() / "library" / "Plain" / "Chapitre 1" / "001.jpg");
  s.start(1);
  {
    auto db = database::Open((fs::path(s.srv->DataDir()) / "korvel.db").string());
    ASSERT_TRUE(db) << db.error().message;
    {
      // The inner block lets go of the connection before the database is closed.
      auto c = (*db)->Acquire();
      ASSERT_TRUE(c.Exec("DROP TABLE favorites"));
    }
    (*db)->Close();
  }
  auto r = s.client->Get("/api/v1/mangas?q=plain");
  ASSERT_EQ(r.status, 500) << r.body;
  EXPECT_EQ(r.body, R"({"error":{"code":"internal_error","message":"Impossible de charger les favoris"}})"
                    "\n");
  // The log reaches the test through the process's output, separately from the response, so the
  // line may arrive a little later.
  ASSERT_TRUE(s.srv->WaitForStdout("favorites_read_failed", 10s)) << s.srv->Stdout();
  std::string line;
  // A named copy is needed: the string views in the loop point into this text.
  const std::string logged = s.srv->Stdout();
  // Cuts the log into lines and keeps the last one holding the event name. A final line without a
  // newline is taken whole, and the view then becomes empty and ends the loop.
  for (std::string_view out = logged; !out.empty();) {
    auto end = out.find('\n');
    std::string_view l = out.substr(0, end);
    if (l.find("favorites_read_failed") != std::string_view::npos) line = l;
    out = end == std::string_view::npos ? std::string_view{} : out.substr(end + 1);
  }
  // All four checks read the same line, so level, cause, method and path must belong to one
  // record.
  EXPECT_NE(line.find("level=ERROR"), std::string::npos) << line;
  EXPECT_NE(line.find("no such table: favorites"), std::string::npos) << line;
  EXPECT_NE(line.find("method=GET"), std::string::npos) << line;
  EXPECT_NE(line.find("path=/api/v1/mangas"), std::string::npos) << line;
}
