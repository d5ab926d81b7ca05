#include "rules/locate.h"

#include <algorithm>

#include "rules/excerpt.h"
#include "rules/regex.h"

namespace quenlatch::rules {
namespace {

// Turns byte offsets into lines and columns; offsets must come in
// ascending order.
class LineCounter {
 public:
  explicit LineCounter(std::string_view content) : content_(content) {}

  void Place(size_t offset, types::Finding& f) {
    for (size_t nl = content_.find('\n', pos_); nl != std::string_view::npos && nl < offset;
         nl = content_.find('\n', nl + 1)) {
      ++line_;
      lineStart_ = nl + 1;
    }
    pos_ = std::max(pos_, offset);
    f.line = line_;
    f.column = static_cast<int64_t>(offset - lineStart_) + 1;
  }

 private:
  std::string_view content_;
  size_t pos_ = 0;
  int64_t line_ = 1;
  size_t lineStart_ = 0;
};

types::Finding newFinding(const types::Rule& rule, std::string_view message, std::string_view content,
                          size_t begin, size_t end, LineCounter& lines) {
  types::Finding f;
  f.rule = std::string(rule.Name());
  f.message = std::string(message);
  f.severity = rule.Severity();
  lines.Place(begin, f);
  f.excerpt = Excerpt(content, begin, end);
  return f;
}

}  // namespace

Locator::Locator(const types::RuleList& rules) {
  for (const auto& rule : rules) {
    Entry e;
    e.rule = rule;
    std::string alternation;
    int group = 1;
    for (const types::Pattern& p : rule->Patterns()) {
      if (!alternation.empty()) alternation += '|';
      alternation.append("(").append(p.regex).append(")");
      e.firstGroup.push_back(group);
      group += 1 + Compiled(p.regex).NumberOfCapturingGroups();
    }
    if (!alternation.empty()) e.regex = std::make_unique<RE2>(alternation, PatternOptions());
    entries_.push_back(std::move(e));
  }
}

void Locator::locateRule(const Entry& e, std::string_view content, Located& out) const {
  const types::Rule& rule = *e.rule;
  const auto patterns = rule.Patterns();
  LineCounter lines(content);
  int64_t found = 0;
  if (e.regex && e.regex->ok()) {
    const int groups = e.regex->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
    for (size_t pos = 0; pos <= content.size();) {
      const bool keep = found < kMaxFindingsPerRule;
      // Past the limit only the count matters: no groups to resolve.
      if (!e.regex->Match(content, pos, content.size(), RE2::UNANCHORED, m.data(), keep ? groups : 1)) break;
      const auto begin = static_cast<size_t>(m[0].data() - content.data());
      const size_t end = begin + m[0].size();
      if (keep) {
        size_t k = 0;
        while (k + 1 < e.firstGroup.size() && m[static_cast<size_t>(e.firstGroup[k])].data() == nullptr) ++k;
        out.findings.push_back(newFinding(rule, patterns[k].message, content, begin, end, lines));
      }
      ++found;
      pos = end > begin ? end : end + 1;
    }
  }
  if (found > kMaxFindingsPerRule) out.omitted += found - kMaxFindingsPerRule;
  if (found > 0) return;
  if (auto span = rule.LocateUnmatched(content)) {
    if (auto message = rule.CheckUnmatched(content)) {
      out.findings.push_back(newFinding(rule, *message, content, span->begin, span->end, lines));
    }
  }
}

Located Locator::Locate(std::string_view content, const std::vector<types::Signal>& signals) const {
  Located out;
  for (const Entry& e : entries_) {
    const bool fired = std::any_of(signals.begin(), signals.end(),
                                   [&](const types::Signal& s) { return s.rule == e.rule->Name(); });
    if (fired) locateRule(e, content, out);
  }
  return out;
}

}  // namespace quenlatch::rules
