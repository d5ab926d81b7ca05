#include "rules/matcher.h"

#include "rules/regex.h"

namespace quenlatch::rules {

Matcher::Matcher(types::RuleList rules) : rules_(std::move(rules)) {
  auto set = std::make_unique<RE2::Set>(PatternOptions(), RE2::UNANCHORED);
  size_t next = 0;
  for (const auto& rule : rules_) {
    firstPattern_.push_back(next);
    for (const types::Pattern& p : rule->Patterns()) {
      if (set->Add(p.regex, nullptr) < 0) return;  // leaves set_ null: rules are checked one by one
      ++next;
    }
  }
  firstPattern_.push_back(next);
  if (set->Compile()) set_ = std::move(set);
}

std::vector<types::Signal> Matcher::matchEachRule(std::string_view content) const {
  std::vector<types::Signal> signals;
  for (const auto& rule : rules_) {
    if (auto message = rule->Check(content)) {
      signals.push_back({std::string(rule->Name()), std::move(*message), rule->Severity()});
    }
  }
  return signals;
}

std::vector<types::Signal> Matcher::Match(std::string_view content) const {
  if (!set_) return matchEachRule(content);

  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  if (!set_->Match(content, &hits, &info) && info.kind != RE2::Set::kNoError) {
    // The automaton ran out of memory on this text: fall back to the rules'
    // own checks, which give the same answers more slowly.
    return matchEachRule(content);
  }
  std::vector<bool> matched(firstPattern_.back(), false);
  for (int h : hits) matched[static_cast<size_t>(h)] = true;

  std::vector<types::Signal> signals;
  for (size_t r = 0; r < rules_.size(); ++r) {
    const types::Rule& rule = *rules_[r];
    const auto patterns = rule.Patterns();
    std::optional<std::string> message;
    for (size_t k = 0; k < patterns.size(); ++k) {
      if (matched[firstPattern_[r] + k]) {
        message = std::string(patterns[k].message);
        break;
      }
    }
    if (!message) message = rule.CheckUnmatched(content);
    if (message) signals.push_back({std::string(rule.Name()), std::move(*message), rule.Severity()});
  }
  return signals;
}

}  // namespace quenlatch::rules
