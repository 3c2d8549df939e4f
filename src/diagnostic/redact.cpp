#include "diagnostic/redact.hpp"

#include <re2/re2.h>

#include <memory>

namespace korvel::diagnostic {

std::vector<Redaction> Redactions(std::string_view tailnetSuffix) {
  return {
      // Pairing tokens and codes in query strings.
      {R"(([?&](?:t|token|code)=)[A-Za-z0-9_-]+)", R"(\1[caviardé])"},
      // A pairing code in a pairing link's path (/p/ABCD-EFGH): it grants
      // access as much as the query forms above.
      {R"((/p/)[A-Za-z0-9_-]+)", R"(\1[caviardé])"},
      // Session cookies and similar values.
      {R"((?i)((?:kr_session|session|sid|cookie|set-cookie)[=:]\s*)[^\s;,"]+)", R"(\1[caviardé])"},
      // Bearer tokens.
      {R"((?i)(bearer\s+)[A-Za-z0-9._~+/=-]+)", R"(\1[caviardé])"},
      // Tailnet host names.
      {R"([A-Za-z0-9._-]+\.)" + RE2::QuoteMeta(std::string(tailnetSuffix)), "[hôte-tailnet]"},
      // The user name in Windows profile paths.
      {R"((?i)([A-Z]:\\Users\\)[^\\\s"]+)", R"(\1[utilisateur])"},
      // The user name in Unix home paths.
      {R"((/(?:home|Users)/)[^/\s"]+)", R"(\1[utilisateur])"},
      // E-mail addresses.
      {R"([A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,})", "[email]"},
  };
}

std::string Redact(std::string_view text, std::string_view tailnetSuffix) {
  std::string out(text);
  for (const auto& row : Redactions(tailnetSuffix)) {
    RE2 re(row.pattern);
    if (!re.ok()) continue;
    RE2::GlobalReplace(&out, re, row.replacement);
  }
  return out;
}

}  // namespace korvel::diagnostic
