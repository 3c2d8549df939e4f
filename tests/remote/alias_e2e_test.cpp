// The public alias through the real korvel binary: a stub tailscale gives it a
// tailnet address, a loopback stand-in for the short-link service records
// what it is sent and answers as told.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "auth/cookie.hpp"
#include "database/database.hpp"
#include "fake_alias_service.hpp"
#include "repository/settings_repository.hpp"
#include "stubs.hpp"
#include "support/fresh_db.hpp"
#include "support/paired_client.hpp"
#include "support/server_process.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;
using Call = FakeAliasService::Call;

// Holds the stub programs and builds the options for starting korvel with them. One object can
// serve several runs, as the data directory is given for each. The directory is declared first
// because the stubs are written into it when bin is initialised, and it must outlive the processes
// that use them.
struct Server {
  TempDir dir;
  std::filesystem::path bin = WriteStubs(dir);

  ServerProcess::Options Options(const std::string& serviceURL, const std::string& dataDir) const {
    ServerProcess::Options o;
    o.data_dir = dataDir;
    // The stubs come first in the search path, so they are found before an installed tailscale,
    // and the rest of the path stays usable.
    o.env = {{"PATH", bin.string() + ":" + getenv("PATH")},
             {"STUB_LOG", (dir / "calls.log").string()},
             {"KORVEL_ALIAS_SERVICE_URL", serviceURL},
             {"KORVEL_ALIAS_ALLOW_LOOPBACK_HTTP", "1"}};
    o.start_timeout = 60s;
    return o;
  }
};

// The code of an error envelope, or an empty text when the body is not JSON or has no "error" key.
// Such a body then fails the comparison with the expected code and does not throw.
std::string codeOf(const HttpResponse& r) {
  boost::system::error_code ec;
  auto v = json::parse(r.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error")) return "";
  return std::string(v.as_object().at("error").as_object().at("code").as_string());
}

// Expects a recorded body that is JSON with a text under "secret". Anything else throws and so
// fails the test.
std::string secretOf(const Call& c) { return std::string(json::parse(c.body).as_object().at("secret").as_string()); }

// Reads a setting straight from the database file, and is called once the server has stopped. A
// setting never stored gives an empty text and a failed open or read gives "unreadable", so the
// two cannot be confused.
std::string settingOf(const std::string& dataDir, std::string_view key) {
  auto db = database::Open((std::filesystem::path(dataDir) / "korvel.db").string());
  if (!db) return "unreadable";
  auto v = repository::SettingsRepository(*db).GetString(util::Context(), key, "");
  (*db)->Close();
  return v ? *v : "unreadable";
}

// Changes a setting between two runs, to stand for an edit made by hand. A failed ASSERT leaves
// this helper but not the test that called it.
void setSetting(const std::string& dataDir, std::string_view key, std::string_view value) {
  auto db = database::Open((std::filesystem::path(dataDir) / "korvel.db").string()).value();
  ASSERT_TRUE(repository::SettingsRepository(db).SetString(util::Context(), key, value));
  db->Close();
}

// Runs three servers one after the other on the same data directory: the first goes through the
// steps, the second refreshes the stored alias from a new address, and the third starts with a
// stored alias that is not valid.
TEST(PublicAlias, ClaimChangeClearAndServiceErrors) {
  FakeAliasService service;
  Server s;
  TempDir data;
  // The trailing slash of the service address is dropped before paths are added.
  ServerProcess srv(s.Options(service.BaseURL() + "/", data.Str()));
  ASSERT_TRUE(srv.Start()) << srv.Failure();
  auto owner = PairFirstClient(srv.BaseURL());
  // The target is made of the tailnet name given by the stub and the port the server really
  // listens on, so it can be put together only after the start.
  const std::string target = "https://box.tail1234.ts.net:" + std::to_string(srv.Port());
  const std::string link = service.BaseURL() + "/l/";

  EXPECT_EQ(owner.Get("/api/v1/remote/alias").body, R"({"alias":"","eligible":true})"
                                                    "\n");

  // Unknown until the service records its first call. It is filled in there and then stands for
  // {secret} in the calls expected from the later steps.
  std::string secret;
  // The steps depend on their order: a refused one must leave the alias of the step before, and
  // the change, repeat and clear steps start from what was claimed just earlier.
  struct Step {
    std::string name, body;
    int status;
    std::string answer;              // the whole answer on success, the error code otherwise
    std::vector<std::string> calls;  // "METHOD path body", {secret} standing for the secret
    std::string stored;              // remote_alias afterwards
  } steps[] = {
      {"claim, trimmed and lower-cased",
       R"({"alias":"  MyBox \n"})",
       200,
       R"({"alias":"mybox","url":")" + link + R"(mybox","eligible":true})",
       {R"(POST /api/alias {"alias":"mybox","secret":"{secret}","target":")" + target + R"("})"},
       "mybox"},
      {"too short", R"({"alias":"ab"})", 400, "invalid_alias", {}, "mybox"},
      {"leading hyphen", R"({"alias":"-box"})", 400, "invalid_alias", {}, "mybox"},
      {"underscore", R"({"alias":"my_box"})", 400, "invalid_alias", {}, "mybox"},
      {"path characters", R"({"alias":"../x"})", 400, "invalid_alias", {}, "mybox"},
      {"too long", R"({"alias":")" + std::string(33, 'a') + R"("})", 400, "invalid_alias", {}, "mybox"},
      {"not JSON", "{alias", 400, "invalid_body", {}, "mybox"},
      {"not a text", R"({"alias":5})", 400, "invalid_body", {}, "mybox"},
      {"taken",
       R"({"alias":"taken"})",
       409,
       "alias_taken",
       {R"(POST /api/alias {"alias":"taken","secret":"{secret}","target":")" + target + R"("})"},
       "mybox"},
      {"reserved",
       R"({"alias":"admin"})",
       409,
       "alias_taken",
       {R"(POST /api/alias {"alias":"admin","secret":"{secret}","target":")" + target + R"("})"},
       "mybox"},
      {"service fault",
       R"({"alias":"broken"})",
       502,
       "service_unavailable",
       {R"(POST /api/alias {"alias":"broken","secret":"{secret}","target":")" + target + R"("})"},
       "mybox"},
      {"change: new claimed, then old released",
       R"({"alias":"other-box"})",
       200,
       R"({"alias":"other-box","url":")" + link + R"(other-box","eligible":true})",
       {R"(POST /api/alias {"alias":"other-box","secret":"{secret}","target":")" + target + R"("})",
        R"(DELETE /api/alias/mybox {"secret":"{secret}"})"},
       "other-box"},
      {"same again: nothing released",
       R"({"alias":"other-box"})",
       200,
       R"({"alias":"other-box","url":")" + link + R"(other-box","eligible":true})",
       {R"(POST /api/alias {"alias":"other-box","secret":"{secret}","target":")" + target + R"("})"},
       "other-box"},
      {"clear",
       R"({"alias":" "})",
       200,
       R"({"alias":"","eligible":true})",
       {R"(DELETE /api/alias/other-box {"secret":"{secret}"})"},
       ""},
      {"clear again: nothing to release", R"({"alias":""})", 200, R"({"alias":"","eligible":true})", {}, ""},
  };
  // The service's answer depends on the alias. Both kinds of 409, taken and reserved, reach the
  // owner as alias_taken, and a 500 whose body is not JSON becomes a 502 with service_unavailable.
  service.SetAnswer("taken", {409, R"({"error":"alias_taken"})"});
  service.SetAnswer("admin", {409, R"({"error":"reserved_alias"})"});
  service.SetAnswer("broken", {500, "oops"});
  for (auto& st : steps) {
    SCOPED_TRACE(st.name);
    // Forgets the calls of the previous step, so that a step refused on its input can be seen to
    // make none. The answers set above stay in force.
    service.Clear();
    auto r = owner.Put("/api/v1/remote/alias", st.body, {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, st.status) << r.body;
    if (st.status == 200)
      EXPECT_EQ(r.body, st.answer + "\n");
    else
      EXPECT_EQ(codeOf(r), st.answer) << r.body;
    auto calls = service.Calls();
    // The first step takes the secret from its own call, so its comparison says nothing about the
    // value. From the second call on, the comparison proves that the same secret is sent again.
    if (secret.empty() && !calls.empty()) secret = secretOf(calls.front());
    std::vector<std::string> got, want;
    for (const auto& c : calls) {
      got.push_back(c.method + " " + c.path + " " + c.body);
      EXPECT_EQ(c.content_type, "application/json");
    }
    // The secret is made of hexadecimal digits, so it has no $ that regex_replace would take for a
    // group reference.
    for (auto w : st.calls) want.push_back(std::regex_replace(w, std::regex("\\{secret\\}"), secret));
    EXPECT_EQ(got, want);
    auto stored = owner.Get("/api/v1/remote/alias");
    // The closing quote is part of the text looked for, so a longer alias starting with the
    // expected one does not match.
    EXPECT_NE(stored.body.find(R"("alias":")" + st.stored + "\""), std::string::npos) << stored.body;
  }
  // One secret, made once from 32 random bytes, never shown or logged.
  EXPECT_TRUE(std::regex_match(secret, std::regex("[0-9a-f]{64}"))) << secret;
  EXPECT_EQ(srv.Stdout().find(secret), std::string::npos);
  for (auto path : {"/api/v1/remote/alias", "/api/v1/remote-access/status", "/api/v1/diagnostic"})
    EXPECT_EQ(owner.Get(path).body.find(secret), std::string::npos) << path;
  // Finding these two events also shows that the output was captured, without which the search for
  // the secret above would prove nothing.
  EXPECT_NE(srv.Stdout().find("alias_claim_failed"), std::string::npos);
  EXPECT_NE(srv.Stdout().find("alias_claimed"), std::string::npos);

  // Claimed again with the same secret; then the server stops.
  ASSERT_EQ(owner.Put("/api/v1/remote/alias", R"({"alias":"mybox"})").status, 200);
  // The process has to be gone before its database file is opened from here.
  ASSERT_EQ(srv.Stop(), 0);
  // The alias was cleared twice along the way, and the secret is still the first one: a clear
  // releases the name but keeps the secret.
  EXPECT_EQ(settingOf(data.Str(), repository::settings::kRemoteAliasSecret), secret);
  // Only the owner reads the database that holds it.
  struct stat st {};
  ASSERT_EQ(::stat((data / "korvel.db").c_str(), &st), 0);
  // The mask 077 covers the bits of the group and of all other users, so a mode of 0600 passes and
  // 0640 fails.
  EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;

  // At the next start, on a new address, the stored alias follows it.
  service.Clear();
  auto moved = s.Options(service.BaseURL(), data.Str());
  // The stub's name ends with a dot, as full DNS names may. The target expected below has none, so
  // the server must remove it.
  moved.env["STUB_TS_DNS"] = "newbox.tail1234.ts.net.";
  ServerProcess again(moved);
  ASSERT_TRUE(again.Start()) << again.Failure();
  // The refresh is started by the server itself and not by a request, so the test has to wait for
  // the call to arrive.
  ASSERT_TRUE(service.WaitForCalls(1));
  const auto refresh = service.Calls();
  // An ASSERT, since the next line indexes the first call. It also shows that a refresh sends one
  // claim and no release.
  ASSERT_EQ(refresh.size(), 1u);
  // The alias and secret are those of the first run, while both the host and the port are new.
  EXPECT_EQ(refresh[0].method + " " + refresh[0].path + " " + refresh[0].body,
            R"(POST /api/alias {"alias":"mybox","secret":")" + secret +
                R"(","target":"https://newbox.tail1234.ts.net:)" + std::to_string(again.Port()) + R"("})");
  // The service records the call before the server has dealt with the answer, so the log line is
  // waited for separately.
  EXPECT_TRUE(again.WaitForStdout("alias_refreshed", 10s)) << again.Stdout();
  ASSERT_EQ(again.Stop(), 0);

  // A stored alias that is not one (the settings were edited by hand) never
  // reaches a path: no refresh, and no release when another is claimed.
  setSetting(data.Str(), repository::settings::kRemoteAlias, "../x");
  service.Clear();
  ServerProcess tampered(s.Options(service.BaseURL(), data.Str()));
  ASSERT_TRUE(tampered.Start()) << tampered.Failure();
  // Waiting here lets the attempt made at start finish before the next claim, so the calls counted
  // below include whatever it might have sent.
  EXPECT_TRUE(tampered.WaitForStdout("alias_refresh_failed", 10s)) << tampered.Stdout();
  // The same device, its session kept in the database.
  HttpClient client(tampered.BaseURL());
  client.SetCookie(auth::SessionCookieName(), owner.Cookie(auth::SessionCookieName()).value_or(""));
  ASSERT_EQ(client.Put("/api/v1/remote/alias", R"({"alias":"fresh"})").status, 200);
  auto calls = service.Calls();
  // One call for the whole run: no claim was sent at start for "../x", and no DELETE was built
  // from it when "fresh" replaced it.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].method + " " + calls[0].path, "POST /api/alias");
  ASSERT_EQ(tampered.Stop(), 0);
}

// Each case starts a server on fresh data and tries to claim "mybox". The two 409 cases are
// already reported as not eligible before the claim. The three 502 cases look eligible and fail
// during the claim itself.
TEST(PublicAlias, RefusedWithoutAnAddressAServiceOrHttps) {
  FakeAliasService service, elsewhere;
  Server s;
  struct Case {
    std::string name;
    std::string serviceURL;
    bool loopbackSwitch = true;
    bool remoteOff = false;  // no Tailscale attempt: a loopback public address
    bool redirect = false;   // the service redirects elsewhere
    // What the alias route must answer before the claim. It stays true for a service that cannot
    // be used: a plain http address or a closed port shows up only when the claim is made.
    bool eligible;
    int status;
    std::string code;
    bool serviceCalled;
  } cases[] = {
      {"loopback address", service.BaseURL(), true, true, false, false, 409, "no_remote_address", false},
      {"no service in this build", "", true, false, false, false, 409, "alias_unavailable", false},
      {"http:// without the test switch", service.BaseURL(), false, false, false, true, 502, "service_unavailable",
       false},
      {"redirect not followed", service.BaseURL(), true, false, true, true, 502, "service_unavailable", true},
      {"unreachable", "http://127.0.0.1:" + std::to_string(FreePort()), true, false, false, true, 502,
       "service_unavailable", false},
  };
  // The second service would accept the alias, so a redirect that was followed would end in a
  // success and a recorded call, and the case would fail on both.
  elsewhere.SetAnswer("mybox", {200, "{}"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service.Clear();
    // Set again for each case, because one service is shared and the redirect of one case must not
    // reach the next.
    service.RedirectTo(c.redirect ? elsewhere.BaseURL() + "/api/alias" : "");
    FreshDb data;
    if (c.remoteOff) {
      ASSERT_TRUE(repository::SettingsRepository(data.db).SetString(util::Context(), "remote_access", "off"));
    }
    // Closes the test's own hold on the database before the server process opens the same file.
    data.db.reset();
    auto o = s.Options(c.serviceURL, data.dir.Str());
    // Takes away the "1" set by Options, after which a loopback http address must be refused
    // before any call is made.
    if (!c.loopbackSwitch) o.env["KORVEL_ALIAS_ALLOW_LOOPBACK_HTTP"] = std::nullopt;
    ServerProcess srv(o);
    ASSERT_TRUE(srv.Start()) << srv.Failure();
    auto owner = PairFirstClient(srv.BaseURL());
    auto got = owner.Get("/api/v1/remote/alias");
    EXPECT_EQ(got.body, std::string(R"({"alias":"","eligible":)") + (c.eligible ? "true" : "false") + "}\n");
    auto r = owner.Put("/api/v1/remote/alias", R"({"alias":"mybox"})");
    EXPECT_EQ(r.status, c.status) << r.body;
    EXPECT_EQ(codeOf(r), c.code) << r.body;
    // True for the redirect case alone: there the claim does reach the service, and it fails
    // because the redirect is not followed.
    EXPECT_EQ(!service.Calls().empty(), c.serviceCalled);
    EXPECT_TRUE(elsewhere.Calls().empty());
    // The same body as before the claim, so a failed claim changes neither the alias nor the
    // eligibility.
    EXPECT_EQ(owner.Get("/api/v1/remote/alias").body, got.body) << "nothing stored";
    // A 502 stands for a claim that was tried and failed, and that has to leave a trace in the
    // log.
    if (c.status == 502) {
      EXPECT_NE(srv.Stdout().find("alias_claim_failed"), std::string::npos);
    }
    ASSERT_EQ(srv.Stop(), 0);
  }
}

}  // namespace
}  // namespace korvel::testing
