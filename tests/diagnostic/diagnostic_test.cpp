// The diagnostic report: masking of secrets and personal names, the log tail
// read from the end of the file, and the report's lines.
#include <gtest/gtest.h>

#include <fstream>

#include "diagnostic/redact.hpp"
#include "diagnostic/report.hpp"
#include "support/temp_dir.hpp"

namespace korvel::testing {
namespace {

using namespace std::chrono_literals;

TEST(Redaction, MasksSecretsAndNamesInLogLines) {
  struct Case {
    std::string line, masked;
  };
  // A mask covers the value and stops at its delimiter: in "t=AbC_d-9&auto=1" the "&auto=1" stays.
  // The cookie's name matches in either case and keeps its spelling. The last row must come out
  // unchanged: "/pages/" is not the "/p/" that precedes a pairing code.
  const Case cases[] = {
      {"pairing_link url=http://192.168.1.5:8787/pair?t=AbC_d-9&auto=1",
       "pairing_link url=http://192.168.1.5:8787/pair?t=[caviardé]&auto=1"},
      {"GET /api/v1/x?token=xyz123&code=ABCD-EFGH", "GET /api/v1/x?token=[caviardé]&code=[caviardé]"},
      {"pairing_link url=http://127.0.0.1:8787/p/ABCD-EFGH", "pairing_link url=http://127.0.0.1:8787/p/[caviardé]"},
      {"request path=/p/ABCDEFGH status=302", "request path=/p/[caviardé] status=302"},
      {"Cookie: KR_SESSION=s3cr3t; theme=dark", "Cookie: [caviardé]; theme=dark"},
      {"cookie kr_session=s3cr3t; theme=dark", "cookie kr_session=[caviardé]; theme=dark"},
      {"Kr_Session=abc", "Kr_Session=[caviardé]"},
      {"Authorization: Bearer eyJhbGciOi.x-y_z", "Authorization: Bearer [caviardé]"},
      {"tailscale_serve host=my-pc.tail1234.ts.net", "tailscale_serve host=[hôte-tailnet]"},
      {"data_dir=C:\\Users\\Marie\\AppData\\Local\\Korvel",
       "data_dir=C:\\Users\\[utilisateur]\\AppData\\Local\\Korvel"},
      {"data_dir=/home/marie/.local/share/Korvel", "data_dir=/home/[utilisateur]/.local/share/Korvel"},
      {"library=/Users/jean/Mangas", "library=/Users/[utilisateur]/Mangas"},
      {"contact marie.dupont+korvel@example.org", "contact [email]"},
      {"page /api/v1/pages/12/image status=200", "page /api/v1/pages/12/image status=200"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(diagnostic::Redact(c.line), c.masked);
  }
  // Applied to a whole multi-line report, each line masked.
  EXPECT_EQ(diagnostic::Redact("a /p/ABCD-EFGH\nb ?t=x\n"), "a /p/[caviardé]\nb ?t=[caviardé]\n");
}

std::string numberedLines(int n) {
  std::string s;
  for (int i = 1; i <= n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(LogTail, KeepsTheLastLinesReadFromTheEnd) {
  TempDir d;
  struct Case {
    const char* name;
    std::string content;
    std::string expected;
    // Four MiB, far above the other rows, so that only "bounded" meets the byte limit.
    size_t maxBytes = 4 << 20;
  };
  // In "bounded" the three lines take 7 bytes each, 21 in all. The limit of 24 leaves 3 more: the
  // line break before them and two "x" of the long line, which is kept although cut. The other
  // rows show that the result ends in exactly one line break, even for an empty file.
  const Case cases[] = {
      {"1000 lines", numberedLines(1000), numberedLines(1000).substr(numberedLines(800).size())},
      {"fewer lines", "a\nb\n", "a\nb\n"},
      {"no final break", "a\nb", "a\nb\n"},
      {"trailing breaks", "a\nb\n\n\n", "a\nb\n"},
      {"empty", "", "\n"},
      // A huge file is not read whole: only as much of its end as allowed.
      {"bounded", std::string(1 << 20, 'x') + "\n" + numberedLines(3), "xx\n" + numberedLines(3), 24},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto path = d.Write("korvel-service.log", c.content);
    EXPECT_EQ(diagnostic::LogTail(path.string(), 200, c.maxBytes), c.expected);
  }
  // A missing file gives a fixed note in place of the log, not an error, so a report can still be
  // built.
  EXPECT_EQ(diagnostic::LogTail((d / "missing.log").string()), diagnostic::kNoLogNote);
}

TEST(Report, LinesAndOptionalSections) {
  diagnostic::ReportInput in;
  in.now = std::chrono::system_clock::now();
  // Derived from the same instant as now, so the uptime is exactly 3h25m7s however long the test
  // takes.
  in.started_at = in.now - (3h + 25min + 7s);
  in.data_dir = "/data";
  in.library_dir = "/lib";
  // 5368709120 is 5 x 1024^3 and 107374182 is about a tenth of 1024^3, which prints as 5.1.
  // Dividing by 1000^3 would print 5.5.
  in.storage = diagnostic::StorageStatus{5368709120ull + 107374182ull, 500, true};
  in.mangas = 12;
  in.jobs = diagnostic::JobCounts{1, 2, 3, 4};
  in.sources = std::vector<diagnostic::SourceLine>{{"Bibliothèque locale", "local"}, {"MangaDex", "mangadex"}};
  in.log_tail = "x\n";
  const std::string r = diagnostic::BuildReport(in);
  // Most parts carry the line breaks around them, so they pin whole lines. The version is written
  // out here and has to change along with the program's.
  for (const char* part :
       {"Korvel — rapport de diagnostic\nGénéré le ", "\n\nVersion   : 0.8.11 (canal ", "\nSystème   : linux/",
        "\nDémarré   : depuis 3h25m7s\n", "\nDonnées   : /data\n", "\nBibliothèque : /lib\n",
        "\nStockage  : 5.1 Go libres, seuil 500 Mo, file en pause : true\n", "\nMangas    : 12\n",
        "\nTéléchargements : 1 en attente, 2 en cours, 3 terminés, 4 échoués\n",
        "\n\nSources :\n  - Bibliothèque locale (local)\n  - MangaDex (mangadex)\n",
        "\n\n--- Journal (dernières lignes) ---\nx\n"}) {
    EXPECT_NE(r.find(part), std::string::npos) << part << "\nin:\n" << r;
  }
  // Only the time and the log note are set. The optional values stay unset, and their lines must
  // be left out, not printed as zero.
  diagnostic::ReportInput bare;
  bare.now = in.now;
  bare.log_tail = diagnostic::kNoLogNote;
  const std::string b = diagnostic::BuildReport(bare);
  for (const char* absent : {"Démarré", "Stockage", "Mangas", "Téléchargements", "Sources"})
    EXPECT_EQ(b.find(absent), std::string::npos) << absent;
  EXPECT_TRUE(b.ends_with(diagnostic::kNoLogNote));

  struct D {
    std::chrono::seconds d;
    const char* s;
  };
  // Leading units that are zero are dropped and the smaller ones stay: three hours is "3h0m0s",
  // while zero is "0s".
  for (const D& c : {D{7s, "7s"}, D{25min + 7s, "25m7s"}, D{3h + 25min + 7s, "3h25m7s"}, D{3h, "3h0m0s"}, D{0s, "0s"}})
    EXPECT_EQ(diagnostic::CompactDuration(c.d), c.s);
}

}  // namespace
}  // namespace korvel::testing
