#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "rules/matcher.h"
#include "rules/translate.h"
#include "rules/vectorscan.h"
#include "types/finding.h"
#include "types/rule.h"
#include "types/signal.h"

namespace quenlatch::rules {

// The most findings kept for one rule in one file, and in one scan.
inline constexpr int64_t kMaxFindingsPerRule = 5;
inline constexpr int64_t kMaxFindingsPerScan = 200;

// The findings of one file, in order of rule then position, and how many
// more there were beyond the per-rule limit.
struct Located {
  std::vector<types::Finding> findings;
  int64_t omitted = 0;
};

// Which findings can still be among the kMaxFindingsPerScan a scan keeps.
// The scan keeps the most severe first and, among equally severe ones,
// those first in walk order (file, then place in the file). A finding
// that that many findings already made come before could never be kept:
// it is counted as left out instead of made. Shared by the workers of one
// scan; files are named as the scan names them, under one root.
class FindingBudget {
 public:
  explicit FindingBudget(const types::RuleList& rules);
  ~FindingBudget();

  // Whether a finding of this severity at this byte offset of file may
  // still be kept; when it may, it counts as made.
  bool Claim(int64_t severity, std::string_view file, size_t offset);

 private:
  struct Level;
  std::mutex mu_;
  std::vector<Level> levels_;  // one per distinct severity, most severe first
};

// A scan's budget as one file draws on it. A refusal only grows: once a
// finding of a severity at some offset is refused, so is every later one
// of that severity in the file, now and from then on. Those are refused
// here without asking the shared budget.
struct FileBudget {
  FindingBudget& budget;
  std::string_view file;

  bool Claim(int64_t severity, size_t offset) const;

  struct Refusal {
    int64_t severity;
    size_t offset;  // the least refused so far
  };
  mutable std::array<Refusal, 4> refused{};  // the first severities refused
  mutable size_t refusedCount = 0;
};

// Finds where rules fired in a text. It is separate from the one-pass
// matcher and runs only on files that matcher flagged, so a clean file
// costs nothing more and the matcher keeps to its single pass. Immutable
// after construction; safe to share.
//
// The places are those of RE2 searching each rule's patterns as one
// alternation, match after match, from the start of the text. Where
// Vectorscan is built in, one pass of it over the text gives where matches
// start, and RE2 reads only the matches themselves.
class Locator {
 public:
  // kRe2 searches with RE2 alone, as when Vectorscan is missing.
  enum class Engine { kFastest, kRe2 };

  explicit Locator(const types::RuleList& rules, Engine engine = Engine::kFastest);

  // Locates the rules named by signals (those the file matched). A finding
  // carries the message of the pattern found there; a rule that fired
  // through a test that is not a pattern gives that test's place. The
  // findings' file is left empty.
  Located Locate(std::string_view content, const std::vector<types::Signal>& signals) const;

  struct Judged {
    std::vector<types::Signal> signals;
    Located located;
  };

  // matcher.Match(content) and, when it gives signals, Locate with them.
  // With Vectorscan one pass over content serves both. matcher must have
  // been built from the same rules as this locator. With a budget, the
  // findings it no longer wants are counted as left out, not made.
  Judged MatchAndLocate(const Matcher& matcher, std::string_view content,
                        const FileBudget* budget = nullptr) const;

 private:
  struct Entry {
    std::shared_ptr<const types::Rule> rule;
    std::unique_ptr<RE2> regex;   // the rule's patterns as one alternation, each a group
    std::vector<int> firstGroup;  // the group of each pattern
    bool spanned = false;         // Vectorscan gives every match of its patterns
    // Of each pattern, when it matches in one way only: its steps.
    std::vector<std::optional<std::vector<Step>>> steps;
    // Of each pattern: its spans are whole runs of the bytes its first step
    // repeats without bound, so a match's first step ends where its span does.
    std::vector<bool> runSpans;
    // Of each pattern: the length of all its matches, or the largest
    // size_t when that varies.
    std::vector<size_t> lengths;
  };

  // Records the matches that next(pos, groups, count) finds one after the
  // other, as RE2's unanchored search from pos would.
  template <typename Next>
  void locateRule(const Entry& e, std::string_view content, Next&& next, const FileBudget* budget,
                  Located& out) const;
  void searchRule(const Entry& e, std::string_view content, const FileBudget* budget, Located& out) const;
  std::vector<bool> fired(const std::vector<types::Signal>& signals) const;
  Located withRe2(std::string_view content, const std::vector<bool>& fired, const FileBudget* budget) const;
  Located withSpans(std::string_view content, const std::vector<bool>& fired,
                    const std::vector<VectorscanSet::Span>& spans, const FileBudget* budget) const;

  std::vector<Entry> entries_;
  std::vector<size_t> ruleOf_;                   // the entry of each pattern, in rule order
  std::vector<size_t> firstOf_;                  // the index of each entry's first pattern
  std::shared_ptr<const VectorscanSet> starts_;  // null when RE2 searches alone
};

}  // namespace quenlatch::rules
