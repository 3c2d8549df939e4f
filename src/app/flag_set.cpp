/*
 * Keeps a subcommand's flags as text and parses an argument list into them. String and Bool
 * register the flags first, Parse then overwrites their values in place, and the getters give the
 * defaults until it has run. Booleans are stored as "true" or "false", so Parse reduces each
 * accepted spelling to one of these.
 */
#include "app/flag_set.hpp"

#include <optional>

#include <fmt/format.h>

namespace korvel::app {

namespace {

// The boolean spellings the flag syntax accepts.
std::optional<bool> parseBool(std::string_view v) {
  if (v == "1" || v == "t" || v == "T" || v == "true" || v == "TRUE" || v == "True") return true;
  if (v == "0" || v == "f" || v == "F" || v == "false" || v == "FALSE" || v == "False") return false;
  return std::nullopt;
}

}  // namespace

void FlagSet::String(std::string name, std::string def, std::string usage) {
  // Registering a name again replaces the earlier flag together with its value.
  flags_[std::move(name)] = Flag{false, def, def, std::move(usage)};
}

void FlagSet::Bool(std::string name, bool def, std::string usage) {
  std::string d = def ? "true" : "false";
  flags_[std::move(name)] = Flag{true, d, d, std::move(usage)};
}

std::string FlagSet::GetString(std::string_view name) const {
  auto it = flags_.find(name);
  return it == flags_.end() ? std::string() : it->second.value;
}

bool FlagSet::GetBool(std::string_view name) const {
  auto it = flags_.find(name);
  return it != flags_.end() && it->second.value == "true";
}

std::string FlagSet::Usage() const {
  std::string out = fmt::format("Usage of {}:\n", name_);
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.is_bool) out += " string";
    out += "\n    \t";
    for (char c : f.usage) out += c == '\n' ? std::string("\n    \t") : std::string(1, c);
    // A default equal to the type's zero value, false or empty, is not printed. Text defaults are
    // quoted: data shows as (default "data").
    bool zero = f.is_bool ? f.def == "false" : f.def.empty();
    if (!zero) out += f.is_bool ? fmt::format(" (default {})", f.def) : fmt::format(" (default {:?})", f.def);
    out += "\n";
  }
  return out;
}

FlagSet::Outcome FlagSet::Parse(const std::vector<std::string>& args, FILE* err) {
  // After a failed parse rest_ stays empty, but flags read before the fault keep their new values.
  rest_.clear();
  fault_.clear();
  auto fail = [&](std::string msg) {
    fault_ = std::move(msg);
    std::fprintf(err, "%s\n%s", fault_.c_str(), Usage().c_str());
    return Outcome::Error;
  };

  size_t i = 0;
  for (; i < args.size(); ++i) {
    std::string_view a = args[i];
    // A lone "-" is shorter than two characters and so counts as an ordinary argument.
    if (a.size() < 2 || a[0] != '-') break;  // not a flag: stop here
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) {  // "--" ends the flags
        ++i;
        break;
      }
    }
    std::string_view name = a.substr(dashes);
    // Refuses "---x", where a dash is left after the two removed, as well as "-=x" and "--=x",
    // which have no name.
    if (name.empty() || name[0] == '-' || name[0] == '=') return fail(fmt::format("bad flag syntax: {}", a));

    std::optional<std::string_view> value;
    // Splits at the first "=": "-a=b=c" gives a the value "b=c". "-a=" gives an empty value, which
    // is not the same as none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      if (name == "help" || name == "h") {
        std::fputs(Usage().c_str(), err);
        return Outcome::Help;
      }
      return fail(fmt::format("flag provided but not defined: -{}", name));
    }
    Flag& f = it->second;
    if (f.is_bool) {
      // A boolean does not take the next argument: in "-v false", v becomes true and "false" ends
      // the flags.
      if (!value) {
        f.value = "true";
      } else if (auto b = parseBool(*value)) {
        f.value = *b ? "true" : "false";
      } else {
        return fail(fmt::format("invalid boolean value {:?} for -{}: parse error", *value, name));
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return fail(fmt::format("flag needs an argument: -{}", name));
      value = args[++i];  // the next argument, whatever it looks like
    }
    f.value = std::string(*value);
  }
  // i stands at the first argument not consumed; for "--" it was moved one further, so the marker
  // itself is dropped.
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Outcome::Ok;
}

}  // namespace korvel::app
