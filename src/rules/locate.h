#pragma once

#include <re2/re2.h>

#include <cstdint>
#include <memory>
#include <string_view>
#include <vector>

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

// Finds where rules fired in a text. It is separate from the one-pass
// matcher and runs only on files that matcher flagged, so a clean file
// costs nothing more and the matcher keeps to its single pass. Immutable
// after construction; safe to share.
class Locator {
 public:
  explicit Locator(const types::RuleList& rules);

  // Locates the rules named by signals (those the file matched). A finding
  // carries the message of the pattern found there; a rule that fired
  // through a test that is not a pattern gives that test's place. The
  // findings' file is left empty.
  Located Locate(std::string_view content, const std::vector<types::Signal>& signals) const;

 private:
  struct Entry {
    std::shared_ptr<const types::Rule> rule;
    std::unique_ptr<RE2> regex;   // the rule's patterns as one alternation, each a group
    std::vector<int> firstGroup;  // the group of each pattern
  };

  void locateRule(const Entry& e, std::string_view content, Located& out) const;

  std::vector<Entry> entries_;
};

}  // namespace quenlatch::rules
