/*
 * Checks how FlagSet splits command-line arguments into flag values, remaining arguments and an
 * error text. For each call, parse builds a fresh set with one string flag and one boolean flag,
 * captures what Parse prints and returns it all as one value. A table of argument lists pins the
 * accepted forms, and a second test pins how each error text begins.
 */
#include <gtest/gtest.h>

#include <cstdio>

#include "app/flag_set.hpp"

namespace korvel::app {
namespace {

struct Parsed {
  FlagSet::Outcome outcome;
  std::string dir;
  bool ts;
  std::vector<std::string> rest;
  std::string err;
};

Parsed parse(std::vector<std::string> args) {
  FlagSet f("serve");
  f.String("data-dir", "", "the dir");
  f.Bool("tailscale", false, "remote");
  char* buf = nullptr;
  size_t len = 0;
  FILE* err = open_memstream(&buf, &len);
  auto o = f.Parse(args, err);
  // Closing the stream settles buf and len, so it has to come before the copy into p; the buffer
  // is then freed by hand.
  std::fclose(err);
  Parsed p{o, f.GetString("data-dir"), f.GetBool("tailscale"), f.Args(), std::string(buf, len)};
  free(buf);
  return p;
}

TEST(FlagSet, Forms) {
  using O = FlagSet::Outcome;
  using V = std::vector<std::string>;
  struct Case {
    V args;
    O outcome;
    std::string dir;
    bool ts;
    V rest;
  };
  // Parsing stops at the first argument that is not a flag: after "x", --data-dir and D stay in
  // rest. A "--" ends the flags and is dropped, a lone "-" ends them and is kept.
  const Case cases[] = {
      {{}, O::Ok, "", false, {}},
      {{"-data-dir", "D"}, O::Ok, "D", false, {}},
      {{"--data-dir", "D"}, O::Ok, "D", false, {}},
      {{"--data-dir=D=E"}, O::Ok, "D=E", false, {}},
      {{"-data-dir="}, O::Ok, "", false, {}},
      {{"--data-dir", "-tailscale"}, O::Ok, "-tailscale", false, {}},  // the next argument, whatever it is
      {{"--tailscale"}, O::Ok, "", true, {}},
      {{"-tailscale=false"}, O::Ok, "", false, {}},
      {{"-tailscale=T", "x", "--data-dir", "D"}, O::Ok, "", true, {"x", "--data-dir", "D"}},
      {{"--tailscale", "false"}, O::Ok, "", true, {"false"}},  // a boolean never takes the next argument
      {{"--", "--tailscale"}, O::Ok, "", false, {"--tailscale"}},
      {{"-", "--tailscale"}, O::Ok, "", false, {"-", "--tailscale"}},
      {{"--data-dir", "A", "--data-dir", "B"}, O::Ok, "B", false, {}},
      {{"--nope"}, O::Error, "", false, {}},
      {{"--data-dir"}, O::Error, "", false, {}},
      {{"--tailscale=yes"}, O::Error, "", false, {}},
      {{"---x"}, O::Error, "", false, {}},
      {{"-=x"}, O::Error, "", false, {}},
      {{"-h"}, O::Help, "", false, {}},
      {{"--help=1"}, O::Help, "", false, {}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += a + " ";
    SCOPED_TRACE(label);
    auto p = parse(c.args);
    EXPECT_EQ(p.outcome, c.outcome);
    // Help and errors both print the usage text; dir, ts and rest are compared for Ok rows only.
    if (c.outcome != O::Ok) {
      EXPECT_NE(p.err.find("Usage of serve:\n  -data-dir string\n    \tthe dir\n  -tailscale\n    \tremote\n"),
                std::string::npos)
          << p.err;
      continue;
    }
    EXPECT_EQ(p.err, "");
    EXPECT_EQ(p.dir, c.dir);
    EXPECT_EQ(p.ts, c.ts);
    EXPECT_EQ(p.rest, c.rest);
  }
}

TEST(FlagSet, ErrorLineNamesTheFault) {
  // The message shows the name with one dash, even when two were typed.
  EXPECT_TRUE(parse({"--nope"}).err.starts_with("flag provided but not defined: -nope\n"));
  EXPECT_TRUE(parse({"--data-dir"}).err.starts_with("flag needs an argument: -data-dir\n"));
  EXPECT_TRUE(parse({"-tailscale=yes"}).err.starts_with("invalid boolean value \"yes\" for -tailscale"));
}

}  // namespace
}  // namespace korvel::app
