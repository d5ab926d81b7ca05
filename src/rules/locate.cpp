#include "rules/locate.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <limits>
#include <span>

#include "rules/excerpt.h"
#include "rules/regex.h"
#include "rules/translate.h"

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

constexpr size_t kVaries = std::numeric_limits<size_t>::max();

// The length of every match of steps, or kVaries.
size_t FixedLength(const std::vector<Step>& steps) {
  size_t length = 0;
  for (const Step& s : steps) {
    if (s.test) continue;
    if (s.least != s.most) return kVaries;
    length += s.least;
  }
  return length;
}

// Where a match of one of a rule's patterns starts, as Vectorscan gives
// it: the span's begin and end, and which of the rule's patterns.
struct Spot {
  uint32_t begin;
  uint32_t end;
  uint32_t pattern;

  bool operator<(const Spot& o) const {
    return begin != o.begin ? begin < o.begin : pattern != o.pattern ? pattern < o.pattern : end < o.end;
  }
};

// The matches of one rule in the order RE2 finds them, where Vectorscan
// has already said where matches start. RE2's search from pos finds the
// smallest start s >= pos of any match, then the match it prefers there.
// Vectorscan gives, for each end, the leftmost start of a match ending
// there. A match starting at s >= pos ends past pos, so its end's leftmost
// start is either >= pos, and then a listed start no later than s, or
// before pos, and then that listed match reaches across pos. While no
// listed match reaches across pos, the first listed start at or after pos
// is s, and RE2 anchored there finds what its search would. Otherwise RE2
// searches from pos, as without Vectorscan.
//
// By the same token every pattern that matches at s is listed at s, and
// RE2 prefers the first of them in the rule. When only the match's extent
// is wanted and that pattern matches in one way only, its steps give the
// extent without RE2.
class SpanCursor {
 public:
  // spots: in order (of begin, then pattern). steps: those of each of the
  // rule's patterns that has them.
  SpanCursor(std::span<const Spot> spots, const std::vector<std::optional<std::vector<Step>>>& steps,
             const std::vector<bool>& runSpans, const std::vector<size_t>& lengths)
      : spots_(spots), steps_(steps), runSpans_(runSpans), lengths_(lengths) {}

  bool Next(const RE2& regex, std::string_view content, size_t pos, re2::StringPiece* m, int n) {
    while (next_ < spots_.size() && spots_[next_].begin < pos) {
      reach_ = std::max<size_t>(reach_, spots_[next_].end);
      ++next_;
    }
    if (reach_ <= pos) {
      if (next_ == spots_.size()) return false;
      const Spot& at = spots_[next_];
      if (n == 1 && steps_[at.pattern]) {
        // A match that has one length ends there: Vectorscan said it starts here.
        if (const size_t length = lengths_[at.pattern];
            length != kVaries && at.begin + length <= content.size()) {
          *m = re2::StringPiece(content.data() + at.begin, length);
          return true;
        }
        // A long run is not read again: its first step ends with it.
        const std::span<const Step> steps = *steps_[at.pattern];
        const bool wholeRun = runSpans_[at.pattern] && at.end - at.begin >= steps.front().least;
        const std::optional<size_t> end =
            wholeRun ? WalkSteps(steps.subspan(1), content, at.end) : WalkSteps(steps, content, at.begin);
        if (end) {
          *m = re2::StringPiece(content.data() + at.begin, *end - at.begin);
          return true;
        }
      }
      if (regex.Match(content, at.begin, content.size(), RE2::ANCHOR_START, m, n)) return true;
      // The engines disagree, which they should never do: trust RE2.
    }
    return regex.Match(content, pos, content.size(), RE2::UNANCHORED, m, n);
  }

 private:
  std::span<const Spot> spots_;
  const std::vector<std::optional<std::vector<Step>>>& steps_;
  const std::vector<bool>& runSpans_;
  const std::vector<size_t>& lengths_;
  size_t next_ = 0;
  size_t reach_ = 0;  // the furthest end of the spots before next_
};

// What one thread's locating needs from file to file, kept so that its
// memory is taken once.
struct Scratch {
  std::vector<VectorscanSet::Span> spans;
  std::vector<bool> matched;
  std::vector<std::vector<Spot>> byRule;
};

Scratch& scratch() {
  thread_local Scratch s;
  return s;
}

}  // namespace

Locator::Locator(const types::RuleList& rules, Engine engine) {
  std::vector<std::string_view> patterns;
  for (const auto& rule : rules) {
    Entry e;
    e.rule = rule;
    std::string alternation;
    int group = 1;
    firstOf_.push_back(patterns.size());
    for (const types::Pattern& p : rule->Patterns()) {
      std::optional<std::string> normal = ToVectorscan(p.regex);
      e.steps.push_back(normal ? PlainSteps(*normal) : std::nullopt);
      e.lengths.push_back(e.steps.back() ? FixedLength(*e.steps.back()) : kVaries);
      if (!alternation.empty()) alternation += '|';
      alternation.append("(").append(p.regex).append(")");
      e.firstGroup.push_back(group);
      group += 1 + Compiled(p.regex).NumberOfCapturingGroups();
      patterns.push_back(p.regex);
      ruleOf_.push_back(entries_.size());
    }
    if (!alternation.empty()) e.regex = std::make_unique<RE2>(alternation, PatternOptions());
    entries_.push_back(std::move(e));
  }
  if (engine == Engine::kFastest) starts_ = VectorscanSet::For(patterns, VectorscanSet::Report::kEvery);
  if (!starts_) return;
  for (Entry& e : entries_) {
    e.spanned = true;
    e.runSpans.assign(e.steps.size(), false);
  }
  for (size_t i = 0; i < patterns.size(); ++i) {
    Entry& e = entries_[ruleOf_[i]];
    if (!starts_->EveryMatch(i)) e.spanned = false;
    const std::optional<std::vector<Step>>& steps = e.steps[i - firstOf_[ruleOf_[i]]];
    if (const std::array<bool, 256>* run = starts_->RunClass(i); run && steps && !steps->empty()) {
      const Step& first = steps->front();
      e.runSpans[i - firstOf_[ruleOf_[i]]] =
          !first.test && first.bytes == *run && first.most == std::numeric_limits<size_t>::max();
    }
  }
}

namespace {

// Byte order with '/' before every other byte: the order in which a walk
// that lists each directory by name meets files.
bool walkBefore(std::string_view a, std::string_view b) {
  // Paths share long beginnings: those are passed over eight bytes at a time.
  const size_t n = std::min(a.size(), b.size());
  size_t at = 0;
  for (uint64_t x, y; at + 8 <= n; at += 8) {
    std::memcpy(&x, a.data() + at, 8);
    std::memcpy(&y, b.data() + at, 8);
    if (x != y) break;
  }
  while (at < n && a[at] == b[at]) ++at;
  if (at == n) return a.size() < b.size();
  const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
  return key(a[at]) < key(b[at]);
}

struct Place {
  std::string file;
  size_t offset;
};

bool before(const Place& a, std::string_view file, size_t offset) {
  if (a.file != file) return walkBefore(a.file, file);
  return a.offset < offset;
}

}  // namespace

struct FindingBudget::Level {
  int64_t severity;
  int64_t made = 0;
  // The first kMaxFindingsPerScan places of findings made, in order: no
  // later one can be kept.
  std::vector<Place> first;
};

FindingBudget::FindingBudget(const types::RuleList& rules) {
  std::vector<int64_t> severities;
  for (const auto& rule : rules) severities.push_back(rule->Severity());
  std::sort(severities.begin(), severities.end(), std::greater<>());
  severities.erase(std::unique(severities.begin(), severities.end()), severities.end());
  for (int64_t s : severities) levels_.push_back({s, 0, {}});
}

FindingBudget::~FindingBudget() = default;

bool FindingBudget::Claim(int64_t severity, std::string_view file, size_t offset) {
  std::lock_guard lock(mu_);
  int64_t ahead = 0;  // findings made that the scan would keep before this one
  for (Level& level : levels_) {
    if (level.severity > severity) {
      ahead += level.made;
      continue;
    }
    if (level.severity < severity) break;
    // Most places come after all those kept by then: one comparison says so.
    const bool last = level.first.size() == static_cast<size_t>(kMaxFindingsPerScan) &&
                      before(level.first.back(), file, offset);
    const auto at = last ? level.first.end()
                         : std::lower_bound(level.first.begin(), level.first.end(), offset,
                                            [&](const Place& p, size_t) { return before(p, file, offset); });
    ahead += at - level.first.begin();
    if (ahead >= kMaxFindingsPerScan) return false;
    ++level.made;
    if (level.first.size() < static_cast<size_t>(kMaxFindingsPerScan)) {
      level.first.insert(at, {std::string(file), offset});
    } else if (at != level.first.end()) {
      level.first.pop_back();
      level.first.insert(at, {std::string(file), offset});
    }
    return true;
  }
  return ahead < kMaxFindingsPerScan;  // a severity no rule has
}

bool FileBudget::Claim(int64_t severity, size_t offset) const {
  const auto end = refused.begin() + static_cast<ptrdiff_t>(refusedCount);
  const auto known =
      std::find_if(refused.begin(), end, [&](const Refusal& r) { return r.severity == severity; });
  if (known != end && offset >= known->offset) return false;
  if (budget.Claim(severity, file, offset)) return true;
  if (known != end) {
    known->offset = offset;
  } else if (refusedCount < refused.size()) {
    refused[refusedCount++] = {severity, offset};
  }
  return false;
}

template <typename Next>
void Locator::locateRule(const Entry& e, std::string_view content, Next&& next, const FileBudget* budget,
                         Located& out) const {
  const types::Rule& rule = *e.rule;
  const auto patterns = rule.Patterns();
  LineCounter lines(content);
  int64_t found = 0;
  if (e.regex && e.regex->ok()) {
    const int groups = e.regex->NumberOfCapturingGroups() + 1;
    std::vector<re2::StringPiece> m(static_cast<size_t>(groups));
    for (size_t pos = 0; pos <= content.size();) {
      if (!next(*e.regex, pos, m.data(), 1)) break;
      const auto begin = static_cast<size_t>(m[0].data() - content.data());
      const size_t end = begin + m[0].size();
      if (found < kMaxFindingsPerRule) {
        if (budget == nullptr || budget->Claim(rule.Severity(), begin)) {
          // Which pattern matched there: RE2 anchored at the match's start
          // finds the same match, now with its groups.
          e.regex->Match(content, begin, content.size(), RE2::ANCHOR_START, m.data(), groups);
          size_t k = 0;
          while (k + 1 < e.firstGroup.size() && m[static_cast<size_t>(e.firstGroup[k])].data() == nullptr)
            ++k;
          out.findings.push_back(newFinding(rule, patterns[k].message, content, begin, end, lines));
        } else {
          ++out.omitted;
        }
      }
      ++found;
      pos = end > begin ? end : end + 1;
    }
  }
  if (found > kMaxFindingsPerRule) out.omitted += found - kMaxFindingsPerRule;
  if (found > 0) return;
  if (auto span = rule.LocateUnmatched(content)) {
    if (auto message = rule.CheckUnmatched(content)) {
      if (budget != nullptr && !budget->Claim(rule.Severity(), span->begin)) {
        ++out.omitted;
        return;
      }
      out.findings.push_back(newFinding(rule, *message, content, span->begin, span->end, lines));
    }
  }
}

std::vector<bool> Locator::fired(const std::vector<types::Signal>& signals) const {
  std::vector<bool> out(entries_.size(), false);
  // The matcher gives signals in rule order: one walk along both.
  size_t next = 0;
  for (size_t r = 0; r < entries_.size() && next < signals.size(); ++r) {
    if (signals[next].rule == entries_[r].rule->Name()) {
      out[r] = true;
      ++next;
    }
  }
  if (next == signals.size()) return out;
  for (size_t r = 0; r < entries_.size(); ++r) {
    out[r] = std::any_of(signals.begin(), signals.end(),
                         [&](const types::Signal& s) { return s.rule == entries_[r].rule->Name(); });
  }
  return out;
}

void Locator::searchRule(const Entry& e, std::string_view content, const FileBudget* budget,
                         Located& out) const {
  const auto search = [&](const RE2& regex, size_t pos, re2::StringPiece* m, int n) {
    return regex.Match(content, pos, content.size(), RE2::UNANCHORED, m, n);
  };
  locateRule(e, content, search, budget, out);
}

Located Locator::withRe2(std::string_view content, const std::vector<bool>& fired,
                         const FileBudget* budget) const {
  Located out;
  for (size_t r = 0; r < entries_.size(); ++r) {
    if (fired[r]) searchRule(entries_[r], content, budget, out);
  }
  return out;
}

Located Locator::withSpans(std::string_view content, const std::vector<bool>& fired,
                           const std::vector<VectorscanSet::Span>& spans, const FileBudget* budget) const {
  std::vector<std::vector<Spot>>& byRule = scratch().byRule;
  byRule.resize(entries_.size());
  for (std::vector<Spot>& spots : byRule) spots.clear();
  for (const VectorscanSet::Span& s : spans) {
    if (const size_t r = ruleOf_[s.pattern]; fired[r]) {
      byRule[r].push_back({s.begin, s.end, static_cast<uint32_t>(s.pattern - firstOf_[r])});
    }
  }
  Located out;
  for (size_t r = 0; r < entries_.size(); ++r) {
    if (!fired[r]) continue;
    if (byRule[r].empty()) {
      // None of its patterns occurs: it fired through its other test.
      const auto none = [](const RE2&, size_t, re2::StringPiece*, int) { return false; };
      locateRule(entries_[r], content, none, budget, out);
      continue;
    }
    if (!entries_[r].spanned) {
      searchRule(entries_[r], content, budget, out);
      continue;
    }
    std::sort(byRule[r].begin(), byRule[r].end());
    SpanCursor cursor(byRule[r], entries_[r].steps, entries_[r].runSpans, entries_[r].lengths);
    const auto next = [&](const RE2& regex, size_t pos, re2::StringPiece* m, int n) {
      return cursor.Next(regex, content, pos, m, n);
    };
    locateRule(entries_[r], content, next, budget, out);
  }
  return out;
}

Located Locator::Locate(std::string_view content, const std::vector<types::Signal>& signals) const {
  std::vector<VectorscanSet::Span>& spans = scratch().spans;
  if (!starts_ || !starts_->Spans(content, spans)) return withRe2(content, fired(signals), nullptr);
  return withSpans(content, fired(signals), spans, nullptr);
}

Locator::Judged Locator::MatchAndLocate(const Matcher& matcher, std::string_view content,
                                        const FileBudget* budget) const {
  Judged out;
  std::vector<VectorscanSet::Span>& spans = scratch().spans;
  if (!starts_ || !starts_->Spans(content, spans)) {
    out.signals = matcher.Match(content);
    if (!out.signals.empty()) out.located = withRe2(content, fired(out.signals), budget);
    return out;
  }
  std::vector<bool>& matched = scratch().matched;
  matched.assign(ruleOf_.size(), false);
  for (const VectorscanSet::Span& s : spans) matched[s.pattern] = true;
  out.signals = matcher.Match(content, matched);
  if (!out.signals.empty()) out.located = withSpans(content, fired(out.signals), spans, budget);
  return out;
}

}  // namespace quenlatch::rules
