#include "desktop/service_unit.hpp"

#include <vector>

namespace korvel::desktop {

namespace {

bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The portable account names (letters, digits, ".", "_", "-", not starting
// with "-"): nothing systemd would read as a specifier or a number.
bool validUser(std::string_view u) {
  if (u.empty() || u.size() > 32 || u.front() == '-') return false;
  bool digitsOnly = true;
  for (char c : u) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '_' || c == '-';
    if (!ok) return false;
    if (c < '0' || c > '9') digitsOnly = false;
  }
  return !digitsOnly;  // systemd would take a number for a uid
}

}  // namespace

std::string QuoteExecWord(std::string_view word, bool program) {
  bool quote = word.empty();
  std::string body;
  for (char c : word) {
    switch (c) {
      case '$':
        body += program ? "$" : "$$";
        break;
      case '%':
        body += "%%";
        break;
      case '"':
      case '\\':
        body += '\\';
        body += c;
        quote = true;
        break;
      case ' ':
      case '\t':
      case '\'':
      case ';':
        body += c;
        quote = true;
        break;
      default:
        body += c;
    }
  }
  return quote ? "\"" + body + "\"" : body;
}

Result<std::string> UnitText(const UnitSpec& spec) {
  if (spec.executable.empty() || spec.executable.front() != '/')
    return Errorf("le chemin du programme doit être absolu : {}", spec.executable);
  for (const std::string* p : {&spec.executable, &spec.data_dir})
    if (hasControl(*p)) return Errorf("chemin inutilisable dans un service (caractère de contrôle) : {}", *p);
  if (spec.data_dir.empty()) return Errorf("dossier de données vide");
  if (!validUser(spec.user)) return Errorf("nom de compte inutilisable pour le service : {}", spec.user);

  std::vector<std::string> words = {spec.executable, "serve", "--data-dir", spec.data_dir};
  if (spec.tailscale) words.emplace_back("--tailscale");
  std::string exec;
  for (size_t i = 0; i < words.size(); ++i) {
    if (i > 0) exec += ' ';
    exec += QuoteExecWord(words[i], i == 0);
  }

  std::string t;
  t += "# Written by \"korvel install\", removed by \"korvel uninstall\".\n";
  t += "[Unit]\n";
  t += "Description=Korvel: self-hosted manga library and reader server\n";
  t += "Wants=network-online.target\n";
  t += "After=network-online.target\n";
  // A server that keeps failing at start stops being restarted after five tries.
  t += "StartLimitIntervalSec=60\n";
  t += "StartLimitBurst=5\n";
  t += "\n[Service]\n";
  t += "Type=simple\n";
  t += "User=" + spec.user + "\n";
  t += "ExecStart=" + exec + "\n";
  // A restore or an update ends the server with a failure status so that it
  // comes back; the pause lets their helper take the data folder first.
  t += "Restart=on-failure\n";
  t += "RestartSec=5\n";
  // Those helpers must outlive the server they replace: only the server
  // itself is signalled, and it stops its own child processes.
  t += "KillMode=process\n";
  t += "\n[Install]\n";
  t += "WantedBy=multi-user.target\n";
  return t;
}

}  // namespace korvel::desktop
