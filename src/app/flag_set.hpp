#pragma once
// Command-line flags of a subcommand: "-name" or "--name", the value after
// "=" or as the next argument, a boolean alone means true, and parsing stops
// at the first argument that is not a flag (or after "--").
#include <cstdio>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::app {

class FlagSet {
 public:
  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void String(std::string name, std::string def, std::string usage);
  void Bool(std::string name, bool def, std::string usage);

  enum class Outcome { Ok, Help, Error };
  // Parses args. On Error writes the fault and the flag list to err; on Help
  // (-h, -help, --help when not defined) writes the flag list to err.
  Outcome Parse(const std::vector<std::string>& args, FILE* err);

  std::string GetString(std::string_view name) const;
  bool GetBool(std::string_view name) const;
  // What came after the flags.
  const std::vector<std::string>& Args() const { return rest_; }

  // "Usage of <name>:" then every flag, its type, default and description.
  std::string Usage() const;
  // The fault of the last failed Parse, without the flag list.
  const std::string& Fault() const { return fault_; }

 private:
  struct Flag {
    bool is_bool = false;
    std::string def;
    std::string value;
    std::string usage;
  };
  std::string name_;
  std::map<std::string, Flag, std::less<>> flags_;  // sorted: the list prints in name order
  std::vector<std::string> rest_;
  std::string fault_;
};

}  // namespace korvel::app
