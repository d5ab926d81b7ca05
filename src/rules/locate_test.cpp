#include "rules/locate.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>

#include "rules/excerpt.h"
#include "rules/matcher.h"
#include "rules/rules.h"
#include "rules/translate.h"
#include "rules/vectorscan.h"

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

TEST(FindingBudget, ClaimsOnlyWhatTheScanCouldStillKeep) {
  FindingBudget budget(BuiltinRules());
  for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(budget.Claim(30, "b/x.js", 10 + i));
  struct Case {
    int64_t severity;
    std::string file;
    size_t offset;
    bool want;
  };
  // Claimed in this order; each one granted counts from then on.
  const std::vector<Case> cases = {
      {30, "b/x.js", 210, false},  // 200 equally severe ones come before it
      {30, "b/x.js", 209, true},   // 199 do
      {30, "b-c.js", 0, false},    // a walk lists b/ before b-c.js
      {30, "a.js", 99, true},      // earlier in the walk: pushes others out
      {30, "b/x.js", 209, false},  // now 200 come before it again
      {50, "z.js", 0, true},       // more severe than all made
      {20, "a.js", 0, false},      // 201 more severe ones
      {99, "z.js", 0, true},       // a severity no rule has
  };
  for (const Case& c : cases) {
    EXPECT_EQ(budget.Claim(c.severity, c.file, c.offset), c.want)
        << c.severity << " " << c.file << ":" << c.offset;
  }
  for (size_t i = 0; i < 199; ++i) ASSERT_TRUE(budget.Claim(80, "z.js", i));
  EXPECT_FALSE(budget.Claim(50, "zz.js", 0)) << "199 more severe, one as severe before it";
  EXPECT_TRUE(budget.Claim(50, "a.js", 0)) << "the same severity, first in the walk";
  EXPECT_TRUE(budget.Claim(80, "z.js", 500));
}

TEST(FindingBudget, AFileRemembersOnlyWhatCouldNeverBeKept) {
  FindingBudget budget(BuiltinRules());
  for (size_t i = 0; i < 200; ++i) ASSERT_TRUE(budget.Claim(30, "b/x.js", 10 + i));
  const FileBudget file{budget, "b/x.js"};
  EXPECT_FALSE(file.Claim(30, 300));
  EXPECT_FALSE(file.Claim(30, 250)) << "later than 200 kept ones";
  EXPECT_TRUE(file.Claim(30, 5)) << "before every kept one";
  EXPECT_TRUE(file.Claim(50, 400)) << "another severity";
  EXPECT_FALSE(file.Claim(30, 209)) << "199 kept and the one at 5 come before it";
  EXPECT_TRUE(FileBudget({budget, "a.js"}).Claim(30, 1000)) << "another file, before it in the walk";
}

TEST(PlainSteps, WalkPatternsThatMatchOneWayOnly) {
  struct Case {
    std::string pattern;  // as ToVectorscan writes it
    std::string text;
    size_t begin;
    std::optional<size_t> end;
  };
  const std::vector<Case> walked = {
      {R"(https?://[^\t\n\f\r "'\)]+)", "a https://x.y/z') http://", 2, 15},
      {R"(https?://[^\t\n\f\r "'\)]+)", "http://", 0, std::nullopt},
      {R"([A-Za-z0-9+/]{40,}={0,2})", std::string(45, 'Q') + "===", 0, 47},
      {R"(\beval[\t\n\f\r ]*\()", "eval \t (x", 0, 8},
      {R"(require\(['"]https?)", "require('http:", 0, 13},
      {R"(a{2,3}\x0ab)", "aaaa\nb", 1, 6},
      {R"(a{2,3}\x0ab)", "aaaa\nb", 0, std::nullopt},
  };
  for (const Case& c : walked) {
    std::optional<std::vector<Step>> steps = PlainSteps(c.pattern);
    ASSERT_TRUE(steps) << c.pattern;
    EXPECT_EQ(WalkSteps(*steps, c.text, c.begin), c.end) << c.pattern << " in " << c.text;
  }
  // Where taking all it can might not be the way RE2 prefers, or the
  // pattern is not a plain sequence.
  for (const char* p :
       {"a?a", "[ab]*b", "[ab]*?c", "(?:ab)+", "ab|c", "a*\\b", R"(curl[\t\n\f\r ][^\n]*\|)"}) {
    EXPECT_FALSE(PlainSteps(p)) << p;
  }
}

TEST(LeastForm, CutsRepetitionsAtTheEnd) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(https?://[^\t\n\f\r "'\)]+)", R"(https?://[^\t\n\f\r "'\)])"},
      {R"([A-Za-z0-9+/]{40,}={0,2})", R"([A-Za-z0-9+/]{40})"},
      {R"(\beval[\t\n\f\r ]*\()", R"(\beval[\t\n\f\r ]*\()"},
      {R"(a(?:b|c)+?\x0a*)", R"(a(?:b|c))"},
      {R"(ab{2,5}c?)", R"(ab{2})"},
      {R"(x[\]*]*)", R"(x)"},
      {R"(\baxios\b)", R"(\baxios\b)"},
      // Cut to nothing, or an alternation at the top: as it is.
      {R"(a*)", R"(a*)"},
      {R"(ab+|c)", R"(ab+|c)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(LeastForm(in).pattern, want) << in;
  EXPECT_TRUE(LeastForm(R"([A-Za-z0-9+/]{40,}={0,2})").dense);
  EXPECT_FALSE(LeastForm(R"(ab{2}c+)").dense);
}

// Patterns where one end is reached from several starts, so that a match
// the search must find starts inside another one that reaches further.
class ReachRule final : public PatternRule {
 public:
  std::string_view Name() const override { return "Reach"; }
  int64_t Severity() const override { return 10; }
  std::span<const types::Pattern> Patterns() const override {
    static constexpr types::Pattern kPatterns[] = {
        {"a.*?z", "lazy"}, {R"(b\S*y)", "greedy"}, {"[ab1]{3,}?", "run"}};
    return kPatterns;
  }
};

// The locator with Vectorscan against RE2 alone, and against the matcher
// for the signals.
class LocateDifferential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VectorscanSet::Available()) GTEST_SKIP() << "built without Vectorscan";
  }

  struct Engines {
    explicit Engines(const types::RuleList& rules)
        : matcher(rules), re2(rules, Locator::Engine::kRe2), fast(rules) {}
    Matcher matcher;
    Locator re2;
    Locator fast;
  };

  void expectSame(std::string_view text, const std::string& what) {
    static const Engines builtin(BuiltinRules());
    // The fast path must answer: where it cannot, locating quietly falls
    // back on RE2 and the comparison would prove nothing.
    static const auto starts = VectorscanSet::For(patternsOf(BuiltinRules()), VectorscanSet::Report::kEvery);
    ASSERT_NE(starts, nullptr);
    EXPECT_TRUE(starts->Spans(text).has_value()) << what;
    expectSame(builtin, text, what);
  }

  static std::vector<std::string_view> patternsOf(const types::RuleList& rules) {
    std::vector<std::string_view> out;
    for (const auto& r : rules) {
      for (const types::Pattern& p : r->Patterns()) out.push_back(p.regex);
    }
    return out;
  }

  void expectSame(const Engines& e, std::string_view text, const std::string& what) {
    const std::vector<types::Signal> signals = e.matcher.Match(text);
    const Located want = e.re2.Locate(text, signals);
    const Located got = e.fast.Locate(text, signals);
    EXPECT_EQ(got.findings, want.findings) << what;
    EXPECT_EQ(got.omitted, want.omitted) << what;
    const Locator::Judged both = e.fast.MatchAndLocate(e.matcher, text);
    ASSERT_EQ(both.signals.size(), signals.size()) << what;
    for (size_t i = 0; i < signals.size(); ++i) {
      EXPECT_EQ(both.signals[i].rule, signals[i].rule) << what;
      EXPECT_EQ(both.signals[i].message, signals[i].message) << what;
    }
    EXPECT_EQ(both.located.findings, want.findings) << what;
    EXPECT_EQ(both.located.omitted, want.omitted) << what;
  }
};

TEST_F(LocateDifferential, MatchesStartingInsideOthers) {
  const Engines reach({std::make_shared<ReachRule>()});
  ASSERT_NE(VectorscanSet::For({"a.*?z", R"(b\S*y)", "[ab1]{3,}?"}, VectorscanSet::Report::kEvery), nullptr);
  for (const char* text :
       {"a1za2z", "a1za2za3zz", "b1yb2y\nb3y", "ab1zyaz", "baza1yz", "zzaa", "aaaaaaa", "ab1ab"}) {
    expectSame(reach, text, text);
  }
  std::mt19937 rng(7);
  const std::string letters = "abyz1\n";
  for (int i = 0; i < 3000 && !HasFailure(); ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 30); n > 0; --n) text += letters[rng() % letters.size()];
    expectSame(reach, text, "\"" + text + "\"");
  }
}

TEST_F(LocateDifferential, EdgeCases) {
  const std::string b64(60, 'Q');
  std::string many;
  for (int i = 0; i < 12; ++i) many += "eval(x) http://h/" + std::to_string(i) + " process.env\n";
  const std::string cases[] = {
      "",
      // A match that ends inside another pattern's match, which reaches on.
      "http://x.com/fetch (u) fetch(v)",
      "XMLHttpRequestfetch(x) fetch(y)",
      "http://ahttp://b https://c",
      "eval(eval(eval(",
      "require('https://e.com') require(\"net\")",
      // Runs of base64 letters: greedy, with and without padding.
      b64 + "===" + b64 + "=" + b64,
      b64 + "\n" + b64.substr(0, 39) + "\n" + b64 + "+/" + b64,
      // Runs at either end, one byte apart, one byte too short.
      b64 + "=" + b64.substr(0, 40) + "." + b64.substr(0, 39) + ".\xff" + b64,
      "." + b64.substr(0, 40) + "\n" + b64.substr(0, 41),
      "curl a | sh ; curl b | bash\nwget c |\nsh curl d | sh",
      "curl x |\nsh\ncurl y |\r\nsh",
      "child_process.exec (c); spawn(d) exec\v(e) xexec(f)",
      "new Function(a) new\tFunction (b) newFunction(c)",
      // Whitespace runs longer than the bounded form of a pattern takes.
      "new" + std::string(9, ' ') + "Function(a) new  Function(b)",
      "new" + std::string(30, '\t') + "Function (a)\nnew" + std::string(8, ' ') + "Function(b)",
      "process.env process.environ os.environ getenv(x) $ENV{Y}",
      many,
      std::string(600, 'a') + "\n" + std::string(700, ';'),
      std::string(1 << 16, ';') + "fetch(x)" + std::string(1 << 16, ';'),
  };
  for (const std::string& c : cases) expectSame(c, "\"" + c.substr(0, 80) + "\"");
}

// Texts made of the patterns' own pieces, so that matches touch, overlap
// and nest.
TEST_F(LocateDifferential, RandomTextsFromPatternPieces) {
  const std::vector<std::string> pieces = {"curl ",
                                           "wget\t",
                                           "|",
                                           "sh",
                                           "ba",
                                           "\n",
                                           " ",
                                           "eval",
                                           "(",
                                           "new ",
                                           "Function",
                                           "fetch",
                                           "axios",
                                           "XMLHttpRequest",
                                           "http",
                                           "s",
                                           "://",
                                           "require(",
                                           "'",
                                           "\"",
                                           "net",
                                           ")",
                                           "process.env",
                                           "os.environ",
                                           "getenv",
                                           "$ENV{",
                                           "exec",
                                           "spawn",
                                           "child_process",
                                           "_",
                                           "x",
                                           std::string(30, 'Q'),
                                           "=",
                                           "+/",
                                           "\xe9"};
  std::mt19937 rng(10);
  for (int i = 0; i < 5000 && !HasFailure(); ++i) {
    std::string text;
    for (int n = static_cast<int>(rng() % 40); n > 0; --n) text += pieces[rng() % pieces.size()];
    expectSame(text, "random text " + std::to_string(i) + ": \"" + text + "\"");
  }
}

// Every file of a real package tree, when QUENLATCH_DIFF_TREE names one.
TEST_F(LocateDifferential, EveryFileOfARealTree) {
  const char* root = std::getenv("QUENLATCH_DIFF_TREE");
  if (root == nullptr) GTEST_SKIP() << "set QUENLATCH_DIFF_TREE to a directory";
  namespace fs = std::filesystem;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator() && !HasFailure(); ++it) {
    std::error_code ec;
    if (!it->is_regular_file(ec) || it->file_size(ec) > (1u << 20)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectSame(text, it->path().string());
    ++files;
  }
  std::printf("compared %zu files\n", files);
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
