/*
 * Tests the rewrite of RE2-syntax rule patterns for Vectorscan, and the VectorscanSet built from
 * it. The Translate tests compare ToVectorscan and BoundRun with expected rewrites, or with a
 * refusal. The Prebuilt test serializes sets and offers their bytes back through AddPrebuilt, then
 * checks which later sets load them. The Differential fixture compiles the built-in rules'
 * patterns into one set. For each text it checks that Match agrees with RE2::PartialMatch pattern
 * by pattern, on hand-picked edge cases, on seeded random texts, and on the files of a directory
 * when one is named.
 */
#include "rules/vectorscan.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <tuple>

#include "rules/regex.h"
#include "rules/rules.h"
#include "rules/translate.h"

namespace quenlatch::rules {
namespace {

// Each case pairs an input with its exact expected rewrite: \s becomes [\t\n\f\r ] (no \v), \d
// becomes [0-9], and . becomes [^\n].
TEST(Translate, RewritesTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"(curl\s.*\|.*\s?(?:ba)?sh)", R"(curl[\t\n\f\r ][^\n]*\|[^\n]*[\t\n\f\r ]?(?:ba)?sh)"},
      {R"(https?://[^\s"'\)]+)", R"(https?://[^\t\n\f\r "'\)]+)"},
      {R"(\beval\s*\()", R"(\beval[\t\n\f\r ]*\()"},
      {R"(\$ENV\{)", R"(\$ENV\{)"},
      {R"([A-Za-z0-9+/]{40,}={0,2})", R"([A-Za-z0-9+/]{40,}={0,2})"},
      {R"(a{3}b{2,5}?c{x{,2})", R"(a{3}b{2,5}?c\{x\{,2})"},  // a brace that counts nothing is a brace
      {R"(\S\d\D\w\W\B)", R"([^\t\n\f\r ][0-9][^0-9][0-9A-Za-z_][^0-9A-Za-z_]\B)"},
      {R"([\w.-]+)", R"([0-9A-Za-z_.-]+)"},
      {R"([]a][^]b])", R"([\]a][^\]b])"},  // ']' first in a class is a member
      {"(a|b)\xe9\x01", R"((?:a|b)\xe9\x01)"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(ToVectorscan(in).value_or("<none>"), want) << in;
}

// With bound 3, "a\.+b+c" gives bounded "a\.{1,3}b+c" and gate "\.{4}b+c": the run is capped at 3,
// and the gate starts at the run with exactly 4 repeats of it.
TEST(Translate, BoundRunSplitsTheFirstPlusRunThatSomethingFollows) {
  const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
      {R"(new[\t ]+Function[\t ]*\()", R"(new[\t ]{1,3}Function[\t ]*\()", R"([\t ]{4}Function[\t ]*\()"},
      {R"(a\.+b+c)", R"(a\.{1,3}b+c)", R"(\.{4}b+c)"},
      {R"(x+?y(?:z)+w+)", R"(x+?y(?:z)+w+)", ""},  // lazy, a group, nothing after: none to split
      {R"(a+b|c)", "", ""},                        // alternation at the top
      {R"(https?://[^\t ]+)", "", ""},
  };
  for (const auto& [in, bounded, gate] : cases) {
    std::optional<BoundedRun> got = BoundRun(in, 3);
    // When the gate column is empty, the bounded column is ignored: both fields must come back
    // empty, which a missing result gives.
    EXPECT_EQ(got ? got->bounded : "", gate.empty() ? "" : bounded) << in;
    EXPECT_EQ(got ? got->gate : "", gate) << in;
  }
}

// Anchors, flags, named groups, Unicode and POSIX classes, hex escapes, \S inside a class, a
// trailing backslash, an unclosed class, \z and \Q...\E must each make ToVectorscan return
// nothing.
TEST(Translate, RefusesWhatItCannotRewriteFaithfully) {
  for (std::string in : {"^a", "a$", "(?i)a", "(?P<n>a)", R"(\pL)", "[[:alpha:]]", R"(\x41)", R"([\S])",
                         R"(a\)", "[abc", R"(\z)", R"(\Qa\E)"}) {
    EXPECT_FALSE(ToVectorscan(in).has_value()) << in;
  }
}

// The views point into a static rule list, so they stay valid for the whole process, in rule
// order.
std::vector<std::string_view> builtinPatterns() {
  static const types::RuleList rules = BuiltinRules();
  std::vector<std::string_view> out;
  for (const auto& r : rules) {
    for (const types::Pattern& p : r->Patterns()) out.push_back(p.regex);
  }
  return out;
}

// A database serialized from one set loads into the next set whose database
// holds the same expressions (here a set whose other pattern is a run,
// checked apart); bytes that do not load leave that set to compile its own.
TEST(Prebuilt, LoadsWhatMatchesAndCompilesOverWhatDoesNot) {
  if (!VectorscanSet::Available()) GTEST_SKIP() << "built without Vectorscan";
  // Records a failure when For returns null, and then yields nothing instead of a serialization.
  const auto serialized = [](const std::vector<std::string_view>& patterns) {
    auto set = VectorscanSet::For(patterns);
    EXPECT_NE(set, nullptr);
    return set ? set->Serialize() : std::nullopt;
  };
  // Static: what AddPrebuilt is given must outlive the process.
  static const std::optional<VectorscanSet::Serialized> good = serialized({R"(ab\s+cd)", R"(\d{3})"});
  ASSERT_TRUE(good.has_value());
  VectorscanSet::AddPrebuilt(good->key, good->bytes);
  const std::optional<VectorscanSet::Serialized> bad = serialized({R"(ef\s*gh)"});
  ASSERT_TRUE(bad.has_value());
  VectorscanSet::AddPrebuilt(bad->key, "not a database");

  // This set is written with [0-9]{3} where good used \d{3}, yet it must produce good's key and be
  // loaded from good's bytes.
  const auto loaded = VectorscanSet::For({R"(ab\s+cd)", "[0-9]{3}"});
  ASSERT_NE(loaded, nullptr);
  EXPECT_EQ(loaded->Serialize()->key, good->key);
  // The first text has whitespace between ab and cd but no digits, the second stretches \s+ over
  // 20 spaces, and "abcd 12" has neither a space nor three digits.
  const std::vector<std::pair<std::string, std::vector<bool>>> cases = {
      {"ab \t cd", {true, false}},
      {"ab" + std::string(20, ' ') + "cd 123", {true, true}},
      {"abcd 12", {false, false}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(loaded->Match(text), want) << text;

  // bad's key was offered with bytes that are not a database, so this set compiles its own; it
  // must still produce bad's key and match correctly.
  const auto compiled = VectorscanSet::For({R"(ef\s*gh)", "[0-9]{3}"});
  ASSERT_NE(compiled, nullptr);
  EXPECT_EQ(compiled->Serialize()->key, bad->key);
  EXPECT_EQ(compiled->Match("ef\tgh 123"), (std::vector<bool>{true, true}));
  // "e fgh" breaks the literal ef and holds no digits, so neither pattern matches.
  EXPECT_EQ(compiled->Match("e fgh"), (std::vector<bool>{false, false}));
}

// Compares Vectorscan with RE2, pattern by pattern, on one text.
class Differential : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!VectorscanSet::Available()) GTEST_SKIP() << "built without Vectorscan";
    patterns_ = builtinPatterns();
    // For returns null if any built-in pattern lacks a faithful rewrite, so this asserts that the
    // whole built-in list compiles into one set.
    set_ = VectorscanSet::For(patterns_);
    ASSERT_NE(set_, nullptr);
  }

  void expectSame(const std::string& text, const std::string& what) {
    // A failed scan is itself a test failure; after that, each pattern's flag must equal RE2's
    // verdict on the same text.
    std::optional<std::vector<bool>> got = set_->Match(text);
    ASSERT_TRUE(got.has_value()) << what;
    for (size_t i = 0; i < patterns_.size(); ++i) {
      const bool want = RE2::PartialMatch(text, Compiled(patterns_[i]));
      EXPECT_EQ((*got)[i], want) << "pattern " << patterns_[i] << " on " << what << ": \"" << text << "\"";
    }
  }

  std::vector<std::string_view> patterns_;
  std::shared_ptr<const VectorscanSet> set_;
};

TEST_F(Differential, EdgeCases) {
  // The texts probe where the rewrite could diverge from RE2: \v, 0x85 and 0xa0 next to whitespace
  // classes, newlines under [^\n]*, an embedded NUL (the length 12 keeps it), Latin-1 bytes beside
  // \b, gated runs around their bound, base64 runs near 40 bytes, and a 1 MiB prefix.
  const std::string cases[] = {
      "",
      "curl\v| sh",
      "curl\x0b| sh",
      "curl\x85| sh",  // NEL is not whitespace in either
      "curl\xa0| sh",  // nor is NBSP
      "curl x\n| sh",
      "curl x |\nsh",
      "curl x |\r\nsh",
      "curl\fx|bash",
      "wget\tx\xff|\xffsh",
      std::string("curl \0x | sh", 12),
      "\xe9"
      "eval(x)",  // a Latin-1 letter is not a word character
      "\xff"
      "eval(x)",
      "_eval(x)",
      "9fetch(1)",
      "axios\xe9",
      "\xe9"
      "axios",
      "axios_",
      "http://\v",
      "http://\x85",
      "https://)",
      "require(\"https",
      "require('net\"",
      "$ENV{",
      "getenv\v(",
      "new\vFunction(",
      // A gated pattern: runs of whitespace up to the bound, just past it,
      // far past it, and broken by a byte that is not whitespace.
      "new" + std::string(8, ' ') + "Function(",
      "new" + std::string(9, '\t') + "Function (",
      "new" + std::string(40, '\n') + "Function\r(",
      "new" + std::string(5, ' ') + "\v" + std::string(5, ' ') + "Function(",
      std::string(12, ' ') + "Function(",
      "new" + std::string(12, ' ') + "Function",
      "new \xa0"
      "Function(",
      std::string(39, 'A') + "=",
      std::string(40, 'A') + "===",
      std::string(20, 'A') + "\xc3\xa9" + std::string(20, 'A'),
      // Runs of the base64 class are found without Vectorscan: at the start,
      // at the end, just too short between outsiders, and after near misses.
      std::string(40, '/'),
      "-" + std::string(40, '+'),
      std::string(40, '9') + "-",
      std::string(39, 'A') + "-" + std::string(39, 'A') + "." + std::string(39, 'A'),
      "-" + std::string(39, 'A') + "-" + std::string(38, 'b') + "--" + std::string(40, 'c'),
      std::string(30, 'A') + "-" + std::string(30, 'A') + "-" + std::string(30, 'A') + std::string(10, 'A'),
      "exec\r\n(",
      "spawn\v(",
      "child_process",
      std::string(1 << 20, 'x') + "process.env",
  };
  for (const std::string& c : cases) expectSame(c, "edge case");
}

// Texts made of the patterns' own pieces, so that near-misses are common.
TEST_F(Differential, RandomTextsFromPatternPieces) {
  // The pieces mix pattern keywords with separators, boundary bytes and long runs (38 Q, 20 z,
  // AAAA), so joined texts often land just short of or just past a match.
  const std::vector<std::string> pieces = {"curl",
                                           "wget",
                                           "sh",
                                           "bash",
                                           "ba",
                                           "|",
                                           " ",
                                           "\t",
                                           "\n",
                                           "\r",
                                           "\v",
                                           "\f",
                                           "\x85",
                                           "\xa0",
                                           "\xff",
                                           std::string(1, '\0'),
                                           "eval",
                                           "new",
                                           "Function",
                                           "fetch",
                                           "axios",
                                           "XMLHttpRequest",
                                           "http",
                                           "https",
                                           "s",
                                           "://",
                                           "require",
                                           "(",
                                           ")",
                                           "'",
                                           "\"",
                                           "net",
                                           "process",
                                           ".",
                                           "env",
                                           "os",
                                           "environ",
                                           "getenv",
                                           "$ENV",
                                           "{",
                                           "}",
                                           "exec",
                                           "spawn",
                                           "child_process",
                                           "_",
                                           "x",
                                           "9",
                                           "\xe9",
                                           "=",
                                           "+",
                                           "/",
                                           std::string(38, 'Q'),
                                           std::string(20, 'z'),
                                           "AAAA",
                                           "-"};
  // A fixed seed gives the same texts on each run, so a failure reported as "random text i" can be
  // reproduced.
  std::mt19937 rng(14);
  for (int i = 0; i < 10000; ++i) {
    std::string text;
    // Each text joins between 0 and 23 pieces, chosen by rng() modulo the count.
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) text += pieces[rng() % pieces.size()];
    expectSame(text, "random text " + std::to_string(i));
    // Stopping at the first failing text keeps one wrong pattern from producing thousands of
    // reports.
    if (HasFailure()) return;
  }
}

// Every file of a real package tree, when QUENLATCH_DIFF_TREE names one.
TEST_F(Differential, EveryFileOfARealTree) {
  const char* root = std::getenv("QUENLATCH_DIFF_TREE");
  // This test only runs when the environment variable names a directory.
  if (root == nullptr) GTEST_SKIP() << "set QUENLATCH_DIFF_TREE to a directory";
  namespace fs = std::filesystem;
  size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
       it != fs::recursive_directory_iterator(); ++it) {
    std::error_code ec;
    // The error_code overloads do not throw; on error, file_size returns the all-ones value, which
    // exceeds 1 MiB, so the entry is skipped.
    if (!it->is_regular_file(ec) || it->file_size(ec) > (1u << 20)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    // Binary mode passes every byte through unchanged, NULs and CR LF included.
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    expectSame(text, it->path().string());
    ++files;
    if (HasFailure()) return;
  }
  std::printf("compared %zu files\n", files);
}

}  // namespace
}  // namespace quenlatch::rules
