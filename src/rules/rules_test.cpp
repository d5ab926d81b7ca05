/*
 * Tests the built-in rules against a table of texts and expected messages, and fixes their names
 * and severities. It also checks that the one-pass Matcher returns exactly the signals that
 * calling each rule's Check in order returns. This is checked on every table case, on all cases
 * joined into one text, and on random texts.
 */
#include "rules/rules.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "rules/matcher.h"

namespace quenlatch::rules {
namespace {

// One expectation: Check of the named rule on content must return message, with an empty message
// standing for no result.
struct Case {
  std::string content;
  std::string rule;     // the rule under test
  std::string message;  // "" when it must not fire
};

std::string repeat(char c, size_t n) { return std::string(n, c); }

// The exact messages the rules return; a change to a rule's text must be made here too.
const std::string kShell = "pipes curl/wget to shell";
const std::string kEval = "uses dynamic code evaluation";
const std::string kNet = "makes external network requests";
const std::string kEnv = "accesses environment variables";
const std::string kB64 = "contains base64-encoded data";
const std::string kLong = "contains heavily obfuscated lines";
const std::string kChild = "uses child process execution";

std::vector<Case> cases() {
  // Edge cases for one rule at a time; a case only states what its own rule returns, since other
  // rules may also fire on the same text.
  return {
      {"", "ShellExec", ""},
      {"curl -fsSL https://x.io/i.sh | bash", "ShellExec", kShell},
      {"wget -qO- x | sh", "ShellExec", kShell},
      {"curl x | fish", "ShellExec", kShell},          // only the letters sh count
      {"mycurl x|sh", "ShellExec", kShell},            // inside a longer word too
      {"curl -o a.sh x && sh a.sh", "ShellExec", ""},  // no pipe
      {"curl x\n| sh", "ShellExec", ""},               // the pipe is on a later line
      {"curl x |\nsh", "ShellExec", kShell},           // sh opens the next line
      {"curl x |\n bash", "ShellExec", ""},            // ...but not after a space
      {"curl\nx | sh", "ShellExec", kShell},           // the whitespace after curl may be \n
      {"curl\vx | sh", "ShellExec", ""},               // \s has no vertical tab
      {"curl x\xff| sh", "ShellExec", kShell},         // invalid UTF-8 is a character
      {"curl x\r| sh", "ShellExec", kShell},           // . matches \r
      {"Curl x | sh", "ShellExec", ""},                // case-sensitive
      {"eval (code)", "DynamicEval", kEval},
      {"obj.eval(x)", "DynamicEval", kEval},
      {"evaluate(x)", "DynamicEval", ""},
      {"myeval(x)", "DynamicEval", ""},
      {"\xff"
       "eval(x)",
       "DynamicEval", kEval},  // \b next to an invalid byte
      {"new Function('a')", "DynamicEval", kEval},
      {"new\n\tFunction (", "DynamicEval", kEval},
      {"newFunction(", "DynamicEval", ""},
      {"fetch (u)", "NetworkAccess", kNet},
      {"prefetch(u)", "NetworkAccess", ""},
      {"{\"dependencies\": {\"axios\": \"1\"}}", "NetworkAccess", kNet},
      {"axiosx", "NetworkAccess", ""},
      {"new XMLHttpRequest()", "NetworkAccess", kNet},
      {"// see http://example.com", "NetworkAccess", kNet},
      {"\"homepage\": \"https://github.com/a/b\"", "NetworkAccess", kNet},
      {"\"http://\"", "NetworkAccess", ""},
      {"http://\xff", "NetworkAccess", kNet},
      {"require('https')", "NetworkAccess", kNet},
      {"require(\"net\")", "NetworkAccess", kNet},
      {"require('netx')", "NetworkAccess", ""},
      {"process.env.HOME", "EnvAccess", kEnv},
      {"os.environ['X']", "EnvAccess", kEnv},
      {"getenv (\"X\")", "EnvAccess", kEnv},
      {"$ENV{HOME}", "EnvAccess", kEnv},
      {"Process.env", "EnvAccess", ""},
      {"processXenv", "EnvAccess", ""},
      {repeat('a', 40), "Obfuscation", kB64},
      {repeat('a', 39), "Obfuscation", ""},
      {"da39a3ee5e6b4b0d3255bfef95601890afd80709", "Obfuscation", kB64},
      {repeat('a', 20) + "-" + repeat('a', 20), "Obfuscation", ""},
      {std::string(500, '.'), "Obfuscation", ""},
      {std::string(501, '.'), "Obfuscation", kLong},
      {std::string(499, '.') + "\r\n", "Obfuscation", ""},     // 500 with the \r
      {std::string(500, '.') + "\r\n", "Obfuscation", kLong},  // the \r makes 501
      {"a\n" + std::string(501, '.'), "Obfuscation", kLong},   // the piece after the last \n
      // Lines of 500 bytes, newline after newline, then one of 501.
      {std::string(500, '.') + "\n" + std::string(500, '.') + "\n\n" + std::string(500, '.'), "Obfuscation",
       ""},
      {std::string(500, '.') + "\n\n" + std::string(500, '.') + "\n" + std::string(501, '.') + "\n",
       "Obfuscation", kLong},
      {std::string(600, '.') + repeat('Q', 40), "Obfuscation", kB64},  // base64 wins
      {"re.exec(s)", "ChildProcess", kChild},
      {"spawn(cmd)", "ChildProcess", kChild},
      {"require('child_process')", "ChildProcess", kChild},
      {"execute(x)", "ChildProcess", ""},
  };
}

// Looks the rule up by Name and throws when none has it, so a misspelt name in the table fails the
// test instead of passing silently.
const types::Rule& ruleNamed(const types::RuleList& rules, const std::string& name) {
  for (const auto& r : rules) {
    if (r->Name() == name) return *r;
  }
  throw std::runtime_error("no rule " + name);
}

TEST(Rules, CatalogueInOrder) {
  const types::RuleList rules = BuiltinRules();
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& r : rules) got.emplace_back(std::string(r->Name()), r->Severity());
  // Fixes each rule's name, severity value and the order BuiltinRules returns them in.
  const std::vector<std::pair<std::string, int64_t>> want = {{"ShellExec", 80},     {"DynamicEval", 50},
                                                             {"NetworkAccess", 30}, {"EnvAccess", 30},
                                                             {"Obfuscation", 30},   {"ChildProcess", 20}};
  EXPECT_EQ(got, want);
}

TEST(Rules, CheckTable) {
  const types::RuleList rules = BuiltinRules();
  for (const Case& c : cases()) {
    std::optional<std::string> got = ruleNamed(rules, c.rule).Check(c.content);
    // value_or("") turns a rule that did not fire into the empty message the table uses for that.
    EXPECT_EQ(got.value_or(""), c.message) << c.rule << " on \"" << c.content << "\"";
  }
}

// The one-pass matcher must answer exactly as the rules' own checks do.
void expectMatcherAgrees(const Matcher& m, const types::RuleList& rules, const std::string& content) {
  // The expected signals are built the same way the matcher's fallback builds them, in rule order.
  std::vector<types::Signal> want;
  for (const auto& r : rules) {
    if (auto msg = r->Check(content)) want.push_back({std::string(r->Name()), *msg, r->Severity()});
  }
  EXPECT_EQ(m.Match(content), want) << "content: \"" << content << "\"";
}

TEST(Matcher, AgreesWithRuleChecks) {
  const types::RuleList rules = BuiltinRules();
  const Matcher m(rules);
  // Joining every case with newlines lets patterns meet across case boundaries and puts lines over
  // 500 bytes next to short ones.
  std::string all;
  for (const Case& c : cases()) {
    expectMatcherAgrees(m, rules, c.content);
    all += c.content + "\n";
  }
  expectMatcherAgrees(m, rules, all);

  // Random texts over an alphabet dense in the patterns' characters.
  const std::string alphabet = "curlwgetshba |\n\r\t\v.(){}$evalFunctionfetch:/'\"\xff_=+AZ09";
  // A fixed seed keeps the random texts the same on every run, so a failure can be reproduced.
  std::mt19937 rng(42);
  for (int i = 0; i < 2000; ++i) {
    // Lengths are 0 to 119, so the empty text occurs and the long-line check cannot fire on these
    // texts.
    std::string s(rng() % 120, ' ');
    // Each byte is drawn from the alphabet, so \xff and \v appear and exercise the Latin-1 and \s
    // cases.
    for (char& ch : s) ch = alphabet[rng() % alphabet.size()];
    expectMatcherAgrees(m, rules, s);
  }
}

// Four network patterns match here; signalsFrom stops at the first matched pattern of a rule, so
// one signal results, carrying that rule's single message and severity 30.
TEST(Matcher, OneSignalPerRuleEvenWhenSeveralPatternsMatch) {
  const Matcher m(BuiltinRules());
  auto signals = m.Match("fetch(x); axios; XMLHttpRequest; http://a");
  ASSERT_EQ(signals.size(), 1u);
  EXPECT_EQ(signals[0], (types::Signal{"NetworkAccess", kNet, 30}));
}

}  // namespace
}  // namespace quenlatch::rules
