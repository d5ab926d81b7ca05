#include "rules/locate.h"

#include <gtest/gtest.h>

#include <string>

#include "rules/excerpt.h"
#include "rules/matcher.h"
#include "rules/rules.h"

namespace quenlatch::rules {
namespace {

// Locates every rule the one-pass matcher reports for content.
Located locate(std::string_view content) {
  static const Matcher matcher(BuiltinRules());
  static const Locator locator(BuiltinRules());
  return locator.Locate(content, matcher.Match(content));
}

struct Where {
  std::string rule;
  std::string message;
  int64_t line;
  int64_t column;
  std::string excerpt;
};

std::vector<Where> where(const Located& l) {
  std::vector<Where> out;
  for (const types::Finding& f : l.findings) out.push_back({f.rule, f.message, f.line, f.column, f.excerpt});
  return out;
}

bool operator==(const Where& a, const Where& b) {
  return a.rule == b.rule && a.message == b.message && a.line == b.line && a.column == b.column &&
         a.excerpt == b.excerpt;
}

void PrintTo(const Where& w, std::ostream* os) {
  *os << w.rule << " " << w.line << ":" << w.column << " [" << w.excerpt << "] " << w.message;
}

TEST(Locate, EachRuleAtItsPlace) {
  const std::string b64(48, 'Q');
  std::string longLine;  // no run of base64 letters in it
  for (int i = 0; i < 251; ++i) longLine += "a;";
  struct Case {
    std::string content;
    std::vector<Where> want;
  };
  const std::vector<Case> cases = {
      {"a\n  curl -s x | sh\n", {{"ShellExec", "pipes curl/wget to shell", 2, 3, "  curl -s x | sh"}}},
      {"x = 1;\nconst y = eval(code);\n",
       {{"DynamicEval", "uses dynamic code evaluation", 2, 11, "const y = eval(code);"}}},
      {"f = new Function('a')",
       {{"DynamicEval", "uses dynamic code evaluation", 1, 5, "f = new Function('a')"}}},
      // Each pattern of a rule is found, in the order of the text.
      {"axios.get('https://e.com/a')\nfetch (u)\n",
       {{"NetworkAccess", "makes external network requests", 1, 1, "axios.get('https://e.com/a')"},
        {"NetworkAccess", "makes external network requests", 1, 12, "axios.get('https://e.com/a')"},
        {"NetworkAccess", "makes external network requests", 2, 1, "fetch (u)"}}},
      {"\n\n\tk = process.env.HOME",
       {{"EnvAccess", "accesses environment variables", 3, 6, "\\x09k = process.env.HOME"}}},
      {"s = '" + b64 + "=='", {{"Obfuscation", "contains base64-encoded data", 1, 6, "s = '" + b64 + "=='"}}},
      // The long-line test gives the first such line, cut to the excerpt size.
      {"ok\n" + std::string(10, 'y') + "\n" + longLine + "\n" + longLine,
       {{"Obfuscation", "contains heavily obfuscated lines", 3, 1, longLine.substr(0, 160)}}},
      {"require('child_process').spawn(c)",
       {{"ChildProcess", "uses child process execution", 1, 10, "require('child_process').spawn(c)"},
        {"ChildProcess", "uses child process execution", 1, 26, "require('child_process').spawn(c)"}}},
      // Rules come in rule order, each in text order.
      {"exec(process.env.X)",
       {{"EnvAccess", "accesses environment variables", 1, 6, "exec(process.env.X)"},
        {"ChildProcess", "uses child process execution", 1, 1, "exec(process.env.X)"}}},
      {"nothing to see", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(where(locate(c.content)), c.want) << c.content;
  }
}

TEST(Locate, KeepsFivePerRuleAndCountsTheRest) {
  std::string content;
  for (int i = 0; i < 8; ++i) content += "process.env.A" + std::to_string(i) + "\n";
  content += "eval(x)\n";
  Located l = locate(content);
  ASSERT_EQ(l.findings.size(), 6u);
  EXPECT_EQ(l.omitted, 3);
  EXPECT_EQ(l.findings[0].rule, "DynamicEval");
  for (int i = 1; i <= 5; ++i) EXPECT_EQ(l.findings[static_cast<size_t>(i)].line, i);
}

TEST(Locate, WordBoundariesSeeTextBeforeTheSearchStart) {
  // After the first match the search resumes right after it; "fetch(" there
  // follows a letter, so it does not start a word.
  Located l = locate("XMLHttpRequestfetch(x) fetch(y)");
  ASSERT_EQ(l.findings.size(), 2u);
  EXPECT_EQ(l.findings[1].column, 24);
}

TEST(Excerpt, ContextLimitsAndEscapes) {
  const std::string pad(50, 'p');
  struct Case {
    std::string content;
    size_t begin, end;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"abc", 1, 2, "abc"},
      // 40 bytes each side at most.
      {pad + "MATCH" + pad, 50, 55, std::string(40, 'p') + "MATCH" + std::string(40, 'p')},
      // Context stops at line ends; \r stays and shows as a control byte.
      {"one\r\ntwo MATCH three\nfour", 9, 14, "two MATCH three"},
      {"x\r\nMATCH\r\n", 3, 8, "MATCH\\x0d"},
      // A match spanning lines shows its newline.
      {"curl x |\nsh", 0, 11, "curl x |\\x0ash"},
      // At most 160 bytes of content in all.
      {std::string(300, 'm'), 0, 300, std::string(160, 'm')},
      // Invalid UTF-8 and control bytes; valid UTF-8 as is.
      {"a\xff\x01\x7f\xc3\xa9z", 0, 7, "a\\xff\\x01\\x7f\xc3\xa9z"},
      // No sequence cut in two at either end of the context.
      {"c\xe2\x82\xac" + std::string(38, 'c') + "M", 42, 43, std::string(38, 'c') + "M"},
      {"M" + std::string(158, 'c') + "\xe2\x82\xac", 0, 162, "M" + std::string(158, 'c')},
  };
  for (const Case& c : cases) EXPECT_EQ(Excerpt(c.content, c.begin, c.end), c.want) << c.content;
}

}  // namespace
}  // namespace quenlatch::rules
