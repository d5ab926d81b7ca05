#pragma once

#include <re2/set.h>

#include <memory>
#include <string_view>
#include <vector>

#include "rules/vectorscan.h"
#include "types/rule.h"
#include "types/signal.h"

namespace quenlatch::rules {

// Applies a list of rules to a text in one pass: the patterns of all rules
// are compiled into one automaton, so the cost of a file does not grow with
// the number of patterns. The answers are those of calling each rule's
// Check in list order. Immutable after construction; safe to share.
class Matcher {
 public:
  explicit Matcher(types::RuleList rules);

  // One signal for each rule that matched, in rule order.
  std::vector<types::Signal> Match(std::string_view content) const;

  // The same, when another search has already told which patterns occur
  // in content: matched has one entry per pattern, in rule order.
  std::vector<types::Signal> Match(std::string_view content, const std::vector<bool>& matched) const;

 private:
  std::vector<types::Signal> matchEachRule(std::string_view content) const;
  std::optional<std::vector<bool>> matchPatterns(std::string_view content) const;
  std::vector<types::Signal> signalsFrom(const std::vector<bool>& matched, std::string_view content) const;

  types::RuleList rules_;
  std::unique_ptr<RE2::Set> set_;              // null when the patterns did not compile as a set
  std::shared_ptr<const VectorscanSet> fast_;  // null when Vectorscan cannot take them
  std::vector<size_t> firstPattern_;           // index in the set of each rule's first pattern
};

}  // namespace quenlatch::rules
