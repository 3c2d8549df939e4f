/*
 * Checks the table that turns a Problem into an HTTP answer: its status, its code and its French
 * message inside a JSON error envelope. Answer and AnswerWith build the response alone, while Fail
 * also looks at the request and the cause to decide whether to log and at which level. The log
 * tests capture lines in a memory sink and build requests whose context can be cancelled before
 * Fail is called.
 */
#include "httpx/problems.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <set>
#include <utility>

#include "util/log.hpp"

using namespace korvel;
using httpx::Problem;
namespace json = boost::json;

namespace {

// Gives the exact bytes expected, since object members serialize in insertion order:
// ("invalid_id", "Identifiant invalide") becomes
// {"error":{"code":"invalid_id","message":"Identifiant invalide"}} and a newline.
std::string envelope(std::string_view code, std::string_view message) {
  return json::serialize(json::object{{"error", json::object{{"code", code}, {"message", message}}}}) + "\n";
}

struct Logged {
  // Has to stay above the logger: members are initialized in declaration order, and the logger is
  // built from this sink.
  std::shared_ptr<util::MemorySink> sink = std::make_shared<util::MemorySink>();
  // Debug level, so the lines expected for departed clients reach the sink as well.
  util::Logger log{sink, util::Level::Debug};
};

http::Request request(std::string method, std::string path) {
  http::Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  // Gives each request a context of its own, which a test can cancel to play a client that went
  // away.
  r.ctx = util::Context().WithCancel();
  return r;
}

}  // namespace

TEST(Problems, AnswersKeepTheirStatusCodeAndMessage) {
  // A sample from every family the clients tell apart by status and code.
  struct Case {
    Problem p;
    int status;
    std::string code, message;
  };
  const Case cases[] = {
      {Problem::InvalidID, 400, "invalid_id", "Identifiant invalide"},
      {Problem::PathNotText, 400, "invalid_body", "path must be a string"},
      {Problem::ProgressRefused, 400, "invalid_progress",
       "Impossible d'enregistrer la progression — manga ou chapitre inconnu"},
      {Problem::InvalidPairingToken, 401, "invalid_pairing_token",
       "Code d'association invalide, expiré ou déjà utilisé"},
      {Problem::ChapterWithoutPages, 404, "chapter_not_found", "Chapitre introuvable ou sans page"},
      {Problem::ChapterNotInManga, 404, "chapter_not_found", "Ce chapitre n'appartient pas à ce manga"},
      {Problem::LibraryLoadFailed, 500, "internal_error", "Impossible de charger la bibliothèque"},
      {Problem::BrowseFailed, 500, "browse_failed", "Impossible d'ouvrir le sélecteur de dossier"},
      {Problem::ScanFailed, 500, "scan_failed", "L'actualisation de la bibliothèque a échoué"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code + " " + c.message);
    auto r = httpx::Answer(c.p);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.headers.Get("Content-Type"), "application/json");
    EXPECT_EQ(r.body, envelope(c.code, c.message));
  }
  // The importer's own French texts replace the message; an empty one keeps it.
  EXPECT_EQ(httpx::AnswerWith(Problem::ImportFailed, "titre vide").body, envelope("import_failed", "titre vide"));
  // An empty text falls back to the message of the table row.
  EXPECT_EQ(httpx::AnswerWith(Problem::InvalidArchive, "").body, envelope("invalid_archive", "Archive refusée"));
  EXPECT_EQ(httpx::Answer(Problem::IntegrityAlreadyRunning).status, 409);
  // The write probe's reason follows its message.
  EXPECT_EQ(httpx::Answer(Problem::PathNotWritable, "mkdir /x: Permission denied").body,
            envelope("invalid_path", "Ce dossier n'est pas accessible en écriture : mkdir /x: Permission denied"));
  // A message of the caller's own replaces the row's, which stays the fallback.
  EXPECT_EQ(httpx::AnswerWith(Problem::RestoreFailed, "restauration inconnue ou expirée").body,
            envelope("restore_failed", "restauration inconnue ou expirée"));
  auto fallback = httpx::AnswerWith(Problem::InvalidBackup, "");
  EXPECT_EQ(fallback.status, 400);
  EXPECT_EQ(fallback.body, envelope("invalid_backup", "Ce fichier n'est pas une sauvegarde Korvel utilisable"));
}

TEST(Problems, EveryServerFaultHasItsOwnEvent) {
  std::set<std::string_view> events;
  // Walks the enumerators by number, so they must run from 0 without gaps and Count_ must stay
  // last.
  for (int i = 0; i < static_cast<int>(Problem::Count_); ++i) {
    const auto& info = httpx::Describe(static_cast<Problem>(i));
    SCOPED_TRACE(std::string(info.code) + " " + std::string(info.message));
    EXPECT_FALSE(info.message.empty());
    // Answers below 500 are refusals; they are not logged, so their event does not matter here.
    if (info.status < 500) continue;
    // insert reports false in second when the name is already in the set, which catches two faults
    // sharing one event.
    EXPECT_TRUE(events.insert(info.event).second) << "event used twice: " << info.event;
  }
}

TEST(Problems, FailLogsServerFaultsOnceWithTheirCause) {
  // Two layers of context around the database error; the test below looks for the complete outer
  // message in the log line.
  const Error cause = Wrap(Wrap(Error{ErrorKind::Other, "no such table: favorites"}, "list favorites"), "load library");
  struct Case {
    std::string name;
    Problem p;
    bool cancelRequest;
    Error cause;
    std::string wantLevel;  // empty: nothing logged
  };
  // The level follows the state of the request, not the kind of the cause: a Cancelled cause gives
  // DEBUG when the request was cancelled and ERROR while it is live. A refusal such as
  // ProgressRefused, status 400, logs nothing even with a cause.
  const std::vector<Case> cases = {
      {"server fault", Problem::FavoritesLoadFailed, false, cause, "level=ERROR"},
      {"client went away", Problem::FavoritesLoadFailed, true, cause, "level=DEBUG"},
      {"client went away, cause is the cancellation", Problem::LibraryLoadFailed, true,
       Wrap(Error{ErrorKind::Cancelled, "context canceled"}, "list mangas"), "level=DEBUG"},
      // A time limit of our own ran out while the client still waits: a fault.
      {"own deadline on a live request", Problem::LibraryLoadFailed, false,
       Wrap(Error{ErrorKind::Cancelled, "context deadline exceeded"}, "list mangas"), "level=ERROR"},
      {"refusal", Problem::ProgressRefused, false, cause, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Logged l;
    auto r = request("GET", "/api/v1/mangas");
    // Must come before Fail, which reads the state of the context when it picks the level.
    if (c.cancelRequest) r.ctx.Cancel();
    auto res = httpx::Fail(r, l.log, c.cause, c.p);
    // The answer is the same whether or not the client is still there; only the log differs.
    EXPECT_EQ(res.status, httpx::Describe(c.p).status);
    EXPECT_EQ(res.body, envelope(httpx::Describe(c.p).code, httpx::Describe(c.p).message));
    const auto lines = l.sink->Lines();
    if (c.wantLevel.empty()) {
      EXPECT_TRUE(lines.empty());
      continue;
    }
    // Exactly one line, and a fatal check because lines[0] is read next.
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    EXPECT_NE(line.find(c.wantLevel), std::string::npos) << line;
    EXPECT_NE(line.find("msg=" + std::string(httpx::Describe(c.p).event)), std::string::npos) << line;
    EXPECT_NE(line.find(c.cause.message), std::string::npos) << line;
    EXPECT_NE(line.find("method=GET"), std::string::npos) << line;
    EXPECT_NE(line.find("path=/api/v1/mangas"), std::string::npos) << line;
  }
}

TEST(Problems, NotFoundCauseChoosesTheNotFoundAnswer) {
  // One sink serves both halves, so the check for no lines has to run before the second failure is
  // logged.
  Logged l;
  auto r = request("GET", "/api/v1/mangas/9");
  // With two problems given, a NotFound cause selects the first one. The kind is still recognised
  // through Wrap, and the 404 stays out of the log.
  auto missing = httpx::Fail(r, l.log, Wrap(Error{ErrorKind::NotFound, "sql: no rows"}, "get manga 9"),
                             Problem::MangaNotFound, Problem::MangaLoadFailed);
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.body, envelope("manga_not_found", "Manga introuvable"));
  EXPECT_TRUE(l.sink->Lines().empty());

  // Another kind of cause selects the second problem: 500, with the cause in the log and not in
  // the body.
  auto broken = httpx::Fail(r, l.log, Error{ErrorKind::Other, "disk I/O error"}, Problem::MangaNotFound,
                            Problem::MangaLoadFailed);
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.body, envelope("internal_error", "Impossible de charger ce manga"));
  EXPECT_TRUE(l.sink->Contains("disk I/O error"));
}
