/*
 * Starts a complete server inside the test process and gives tests the means to fill its database
 * and judge its answers. The constructor wires the repositories and handlers to one database,
 * opens the port, serves on a background thread and then pairs two clients over HTTP. The SQL
 * helpers write to that same database, so a row they add is there for the next request. The
 * destructor stops the server before it waits for the thread.
 */
#include "reading_server.hpp"

#include <gtest/gtest.h>

#include "api/handlers.hpp"
#include "api/handlers/auth_handler.hpp"
#include "api/handlers/bookmark_handler.hpp"
#include "api/handlers/progress_handler.hpp"
#include "api/handlers/reader_settings_handler.hpp"
#include "api/handlers/stats_handler.hpp"
#include "app/router.hpp"
#include "auth/manager.hpp"
#include "auth/rate_limiter.hpp"
#include "repository/bookmark_repository.hpp"
#include "repository/chapter_repository.hpp"
#include "repository/device_repository.hpp"
#include "repository/pairing_token_repository.hpp"
#include "repository/progress_repository.hpp"
#include "repository/reader_settings_repository.hpp"
#include "repository/session_repository.hpp"
#include "repository/settings_repository.hpp"
#include "repository/stats_repository.hpp"
#include "support/paired_client.hpp"

namespace korvel::testing {

// The clock is handed to the stats handler alone, so a fake one moves the figures of that endpoint
// and is not given to sessions, pairing or the rate limiter.
ReadingServer::ReadingServer(std::shared_ptr<util::Clock> clock) {
  auto db = f.db;
  repository::DeviceRepository devices(db);
  // One manager serves both as the session checker and inside the auth handler, so a device paired
  // through the routes is known to the checks on later requests.
  auto manager =
      std::make_shared<auth::Manager>(repository::SessionRepository(db), devices, repository::PairingRepository(db));
  auto chapters = std::make_shared<repository::ChapterRepository>(db);
  auto progress = std::make_shared<repository::ProgressRepository>(db);
  auto settings = std::make_shared<repository::SettingsRepository>(db);

  api::Handlers h;
  h.Session = manager;
  h.Auth = std::make_shared<handlers::AuthHandler>(manager, devices, "http://127.0.0.1");
  h.PairingRateLimiter = std::make_shared<auth::RateLimiter>(10, std::chrono::minutes(5));
  h.Progress = std::make_shared<handlers::ProgressHandler>(progress, chapters);
  h.Bookmark =
      std::make_shared<handlers::BookmarkHandler>(std::make_shared<repository::BookmarkRepository>(db), chapters);
  h.ReaderSettings = std::make_shared<handlers::ReaderSettingsHandler>(
      std::make_shared<repository::MangaReaderSettingsRepository>(db, settings));
  h.Stats = std::make_shared<handlers::StatsHandler>(std::make_shared<repository::StatsRepository>(db), clock);

  http::ServerOptions opts;
  opts.host = "127.0.0.1";
  // Port 0 lets the system pick a free port, so several servers can run side by side. The address
  // really used comes from Listen.
  opts.port = "0";
  opts.workers = 4;
  server_ =
      std::make_unique<http::Server>(opts, app::NewRouter(util::Logger::Discard(), "", h, {}), util::Logger::Discard());
  auto addr = server_->Listen();
  // Thrown before the thread exists. A constructor that throws does not run its destructor, and
  // nothing would join a thread already started.
  if (!addr) throw std::runtime_error("listen: " + addr.error().message);
  base = "http://" + *addr;
  // The thread holds a bare pointer to the server, so the server must stay alive until the join in
  // the destructor.
  thread_ = std::thread([s = server_.get()] { (void)s->Serve(); });
  phone = std::make_unique<HttpClient>(PairFirstClient(base, "Phone"));
  // The phone has to be paired first, because the second pairing goes through its client.
  tablet = std::make_unique<HttpClient>(PairClient(base, *phone, "Tablet"));
}

ReadingServer::~ReadingServer() {
  phone.reset();
  tablet.reset();
  (void)server_->Shutdown(std::chrono::seconds(5));
  // The thread ends when Serve returns, which is why the shutdown is asked for first. Destroying a
  // std::thread that is still joinable would end the whole process.
  if (thread_.joinable()) thread_.join();
}

// A failed statement is reported with its SQL but the test goes on, and the id returned then
// belongs to no new row. The id is read on the connection that ran the insert, since SQLite keeps
// it per connection.
int64_t ReadingServer::Exec(const std::string& sql) {
  auto c = f.db->Acquire();
  auto r = c.Exec(sql);
  EXPECT_TRUE(r) << sql << ": " << r.error().message;
  return c.LastInsertId();
}

// Both extra texts continue a list, so they start with a comma and must name as many columns as
// values: ", genres" goes with ", '[]'". The title is placed between single quotes as it is and
// must not contain one.
int64_t ReadingServer::AddManga(const std::string& title, const std::string& extra_cols,
                                const std::string& extra_vals) {
  return Exec("INSERT INTO mangas (slug, title, title_normalized" + extra_cols + ") VALUES ('" + title + "', '" +
              title + "', '" + title + "'" + extra_vals + ")");
}

// The number goes into the SQL without quotes and so must be a valid literal, such as "1", while
// the key is quoted and also forms the directory path.
int64_t ReadingServer::AddChapter(int64_t manga, const std::string& key, const std::string& number, int pages,
                                  const std::string& title) {
  return Exec(
      "INSERT INTO chapters (manga_id, chapter_key, chapter_number, title, directory_path, page_count) VALUES (" +
      std::to_string(manga) + ", '" + key + "', " + number + ", '" + title + "', 'x/" + key + "', " +
      std::to_string(pages) + ")");
}

// The text "null" and a body that does not parse give the same result, so a caller cannot tell
// them apart.
boost::json::value JSON(const std::string& body) {
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  return ec ? boost::json::value() : v;
}

::testing::AssertionResult IsError(const HttpResponse& r, long status, std::string_view code,
                                   std::string_view message) {
  // Checked first, so that an unexpected answer is reported with its whole body.
  if (r.status != status)
    return ::testing::AssertionFailure() << "status " << r.status << ", want " << status << ": " << r.body;
  auto v = JSON(r.body);
  const boost::json::object* o = v.if_object();
  if (!o || o->size() != 1 || !o->contains("error") || !o->at("error").is_object())
    return ::testing::AssertionFailure() << "no error envelope: " << r.body;
  const auto& e = o->at("error").get_object();
  // Parsed objects keep the order of the text, so begin() is the key sent first: "code" has to
  // come before "message".
  if (e.size() != 2 || !e.contains("code") || !e.contains("message") || e.begin()->key() != "code")
    return ::testing::AssertionFailure() << "envelope keys: " << r.body;
  if (e.at("code") != boost::json::value(code))
    return ::testing::AssertionFailure() << "code " << e.at("code") << ", want " << code;
  // An empty message, the default, leaves the text unchecked.
  if (!message.empty() && e.at("message") != boost::json::value(message))
    return ::testing::AssertionFailure() << "message " << e.at("message") << ", want " << message;
  // An exact match: a charset added to the type would fail.
  if (r.Header("Content-Type") != "application/json")
    return ::testing::AssertionFailure() << "content type " << r.Header("Content-Type");
  return ::testing::AssertionSuccess();
}

}  // namespace korvel::testing
