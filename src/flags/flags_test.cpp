/*
 * Tests FlagSet and ParseInt through a helper that builds a fresh flag set named scan for each
 * call. The helper runs TryParse and captures the status, the text written, the final flag values
 * and the leftover arguments. Expected messages are checked byte for byte, and each is followed by
 * the whole usage text in kUsage.
 */
#include "flags/flags.h"

#include <gtest/gtest.h>

namespace quenlatch::flags {
namespace {

struct Parsed {
  std::optional<int> status;
  std::string diagnostics;
  int64_t workers;
  std::string output;
  std::vector<std::string> rest;
};

// output is listed before workers because the listing is sorted by name, and output's empty
// default is not shown.
const char* kUsage =
    "Usage of scan:\n"
    "  -output string\n"
    "    \twrite report to file\n"
    "  -workers int\n"
    "    \tnumber of concurrent workers (default 4)\n";

Parsed parse(const std::vector<std::string>& args) {
  FlagSet set("scan");
  int64_t* workers = set.Int("workers", 4, "number of concurrent workers");
  std::string* output = set.String("output", "", "write report to file");
  Parsed p;
  p.status = set.TryParse(args, &p.diagnostics);
  p.workers = *workers;
  p.output = *output;
  p.rest = set.Args();
  return p;
}

TEST(Flags, Forms) {
  // "dir" ends the flags, so the later -workers 2 stays among the leftovers and workers keeps 8.
  Parsed p = parse({"-workers", "8", "--output=o.json", "dir", "-workers", "2"});
  EXPECT_FALSE(p.status);
  EXPECT_EQ(p.workers, 8);
  EXPECT_EQ(p.output, "o.json");
  EXPECT_EQ(p.rest, (std::vector<std::string>{"dir", "-workers", "2"}));

  // The "--" is consumed, so "-x" is left as a plain argument.
  p = parse({"--workers=3", "--", "-x"});
  EXPECT_EQ(p.workers, 3);
  EXPECT_EQ(p.rest, std::vector<std::string>{"-x"});

  // The lone hyphen stops parsing at once, so -workers=1 is never applied and both arguments
  // remain.
  p = parse({"-", "-workers=1"});  // a lone hyphen is not a flag
  EXPECT_EQ(p.workers, 4);
  EXPECT_EQ(p.rest.size(), 2u);

  p = parse({"-output", "-workers"});  // the next argument is the value, whatever it looks like
  EXPECT_EQ(p.output, "-workers");
  // An '=' with nothing after it sets an empty string and is not an error.
  p = parse({"-output="});
  EXPECT_EQ(p.output, "");
  EXPECT_FALSE(p.status);
}

TEST(Flags, ErrorsPrintMessageThenUsageWithStatus2) {
  // Each row's diagnostics must be the message, a newline and the full usage. 99999999999999999999
  // is above 2^64 - 1 and so out of range, while ---workers and -=1 fail because the name starts
  // with '-' or '='.
  const std::vector<std::pair<std::vector<std::string>, std::string>> rows = {
      {{"-x"}, "flag provided but not defined: -x"},
      {{"--nope=1"}, "flag provided but not defined: -nope"},
      {{"-workers"}, "flag needs an argument: -workers"},
      {{"-workers", "abc"}, "invalid value \"abc\" for flag -workers: parse error"},
      {{"-workers=99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -workers: value out of range"},
      {{"---workers"}, "bad flag syntax: ---workers"},
      {{"-=1"}, "bad flag syntax: -=1"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& [args, message] : rows) {
    Parsed p = parse(args);
    EXPECT_EQ(p.status, 2) << message;
    EXPECT_EQ(p.diagnostics, message + "\n" + kUsage);
  }
}

TEST(Flags, HelpPrintsUsageWithStatus0) {
  // "--h=1" shows that a value given with help is ignored. No message comes before the usage.
  for (const char* h : {"-h", "-help", "--help", "--h=1"}) {
    Parsed p = parse({h});
    EXPECT_EQ(p.status, 0) << h;
    EXPECT_EQ(p.diagnostics, kUsage);
  }
}

TEST(Flags, UsageListsDefaultsQuotedForStrings) {
  FlagSet set("proxy");
  set.Int("port", 8080, "proxy listen port");
  set.String("upstream", "https://r.example/\"x\"", "upstream npm registry URL");
  // A zero int default is left out of the listing, and the quotes inside the string default come
  // back escaped within Quote's own quotes.
  set.Int("threshold", 0, "override block threshold");
  EXPECT_EQ(
      set.Usage(),
      "Usage of proxy:\n"
      "  -port int\n    \tproxy listen port (default 8080)\n"
      "  -threshold int\n    \toverride block threshold\n"
      "  -upstream string\n    \tupstream npm registry URL (default \"https://r.example/\\\"x\\\"\")\n");
}

TEST(Flags, IntegerLiterals) {
  // 0x8000000000000000 is 2^63, one past INT64_MAX. "0_7" is octal because of its leading 0, and
  // "1e3" fails on 'e', whose digit value 14 is not below base 10.
  const std::vector<std::pair<std::string, std::variant<int64_t, std::string>>> rows = {
      {"0", int64_t{0}},
      {"-3", int64_t{-3}},
      {"+7", int64_t{7}},
      {"0x1F", int64_t{31}},
      {"0X1f", int64_t{31}},
      {"0o17", int64_t{15}},
      {"017", int64_t{15}},
      {"0b101", int64_t{5}},
      {"-0x10", int64_t{-16}},
      {"1_000", int64_t{1000}},  // underscores separate digits
      {"0x_1_0", int64_t{16}},   // also right after a base prefix
      {"0x1__0", std::string("parse error")},
      {"0_7", int64_t{7}},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::string("value out of range")},
      {"-9223372036854775809", std::string("value out of range")},
      {"0x8000000000000000", std::string("value out of range")},
      {"", std::string("parse error")},
      {"-", std::string("parse error")},
      {"08", std::string("parse error")},
      {"0x", std::string("parse error")},
      {"1.5", std::string("parse error")},
      {" 1", std::string("parse error")},
      {"1e3", std::string("parse error")},
  };
  for (const auto& [in, want] : rows) EXPECT_EQ(ParseInt(in), want) << "\"" << in << "\"";
}

}  // namespace
}  // namespace quenlatch::flags

namespace quenlatch::flags {
namespace {

TEST(Flags, Switches) {
  struct Case {
    std::vector<std::string> args;
    bool on;
    std::vector<std::string> rest;
    std::optional<int> status;
  } cases[] = {
      {{}, false, {}, std::nullopt},
      {{"-ui"}, true, {}, std::nullopt},
      {{"--ui", "start"}, true, {"start"}, std::nullopt},  // never takes the next argument
      {{"-ui=false"}, false, {}, std::nullopt},
      {{"-ui=T"}, true, {}, std::nullopt},
      {{"-ui=0"}, false, {}, std::nullopt},
      {{"-ui=maybe"}, false, {}, 2},
  };
  for (const auto& c : cases) {
    FlagSet set("s");
    bool* ui = set.Bool("ui", false, "serve the page");
    std::string diagnostics;
    // The switch's value is checked even on failure, where -ui=maybe leaves it false. Args is
    // compared only on success, since a failure does not set it.
    EXPECT_EQ(set.TryParse(c.args, &diagnostics), c.status) << diagnostics;
    EXPECT_EQ(*ui, c.on) << c.args.size();
    if (!c.status) {
      EXPECT_EQ(set.Args(), c.rest);
    }
  }
  FlagSet set("s");
  set.Bool("ui", false, "serve the page");
  set.Bool("on", true, "on by default");
  // Switches are listed with no type word, and only a true default is mentioned.
  EXPECT_EQ(set.Usage(), "Usage of s:\n  -on\n    \ton by default (default true)\n  -ui\n    \tserve the page\n");
}

}  // namespace
}  // namespace quenlatch::flags
