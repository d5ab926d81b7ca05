/*
 * Finds which rules fire on a text by running all their patterns through one RE2::Set, or through
 * a Vectorscan set first when one was built, then turning per-pattern hits into one signal per
 * rule. The constructor lays the patterns out in rule order and records in firstPattern_ where
 * each rule's run starts, so pattern k of rule r is entry firstPattern_[r] + k. When the set
 * cannot be built, or neither automaton answers, Match falls back to each rule's own Check.
 */
#include "rules/matcher.h"

#include "rules/regex.h"

namespace quenlatch::rules {

Matcher::Matcher(types::RuleList rules) : rules_(std::move(rules)) {
  auto set = std::make_unique<RE2::Set>(PatternOptions(), RE2::UNANCHORED);
  std::vector<std::string_view> patterns;
  for (const auto& rule : rules_) {
    // Recorded before this rule's patterns are added; with rules of 2 and 6 patterns the vector
    // ends as {0, 2, 8} once the end marker below is pushed.
    firstPattern_.push_back(patterns.size());
    for (const types::Pattern& p : rule->Patterns()) {
      if (set->Add(p.regex, nullptr) < 0) return;  // leaves set_ null: rules are checked one by one
      patterns.push_back(p.regex);
    }
  }
  // End marker holding the total pattern count, which sizes the hit vector and checks the length
  // of a caller's vector.
  firstPattern_.push_back(patterns.size());
  if (!set->Compile()) return;
  set_ = std::move(set);
  fast_ = VectorscanSet::For(patterns);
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

// Which patterns occur in content, from the fastest engine that answers.
std::optional<std::vector<bool>> Matcher::matchPatterns(std::string_view content) const {
  if (fast_) {
    if (auto hits = fast_->Match(content)) return hits;
  }
  std::vector<int> hits;
  RE2::Set::ErrorInfo info{};
  // A false result with kNoError only means no pattern occurred, so the all-false vector below is
  // still a valid answer.
  if (!set_->Match(content, &hits, &info) && info.kind != RE2::Set::kNoError) {
    // The automaton ran out of memory on this text.
    return std::nullopt;
  }
  std::vector<bool> matched(firstPattern_.back(), false);
  for (int h : hits) matched[static_cast<size_t>(h)] = true;
  return matched;
}

std::vector<types::Signal> Matcher::Match(std::string_view content) const {
  if (!set_) return matchEachRule(content);
  std::optional<std::vector<bool>> matched = matchPatterns(content);
  // Without an answer from either automaton the rules' own checks give the
  // same signals more slowly.
  if (!matched) return matchEachRule(content);
  return signalsFrom(*matched, content);
}

std::vector<types::Signal> Matcher::Match(std::string_view content, const std::vector<bool>& matched) const {
  if (!set_ || matched.size() != firstPattern_.back()) return Match(content);
  return signalsFrom(matched, content);
}

std::vector<types::Signal> Matcher::signalsFrom(const std::vector<bool>& matched,
                                                std::string_view content) const {
  std::vector<types::Signal> signals;
  for (size_t r = 0; r < rules_.size(); ++r) {
    const types::Rule& rule = *rules_[r];
    const auto patterns = rule.Patterns();
    std::optional<std::string> message;
    for (size_t k = 0; k < patterns.size(); ++k) {
      // Taking the first matched pattern in the rule's own order gives the message Check would
      // return.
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
