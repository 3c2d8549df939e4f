#pragma once
// The real HTTP server and router on 127.0.0.1, in this process, serving the
// pairing routes and the reading endpoints over a fresh database, with two
// paired devices ("Phone" and "Tablet").
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>
#include <string>
#include <thread>

#include "http/server.hpp"
#include "support/fresh_db.hpp"
#include "support/http_client.hpp"
#include "util/clock.hpp"

namespace korvel::testing {

class ReadingServer {
 public:
  explicit ReadingServer(std::shared_ptr<util::Clock> clock = util::Clock::System());
  ~ReadingServer();

  FreshDb f;
  std::string base;
  std::unique_ptr<HttpClient> phone;
  std::unique_ptr<HttpClient> tablet;

  // Plain SQL on the server's database; the new row id.
  int64_t Exec(const std::string& sql);
  int64_t AddManga(const std::string& title, const std::string& extra_cols = "", const std::string& extra_vals = "");
  int64_t AddChapter(int64_t manga, const std::string& key, const std::string& number, int pages,
                     const std::string& title = "");

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// Base of a test suite that shares one server (pairing is limited to 10
// attempts per 5 minutes): class X : public SharedReadingServer<X>.
template <class Suite>
class SharedReadingServer : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { srv = new ReadingServer(); }
  static void TearDownTestSuite() {
    delete srv;
    srv = nullptr;
  }
  static inline ReadingServer* srv = nullptr;
};

// Parses a response body; a null value when it is not JSON.
boost::json::value JSON(const std::string& body);
// Checks the error envelope {"error":{"code","message"}} and its status.
::testing::AssertionResult IsError(const HttpResponse& r, long status, std::string_view code,
                                   std::string_view message = {});

}  // namespace korvel::testing
