/*
 * Rewrites RE2 rule patterns into Vectorscan syntax with a one-pass Translator, then reads that
 * output back as a flat list of top-level items, each an atom plus the repetition after it.
 * LeastForm and BoundRun both split the pattern with atomLength and repetition, then cut or split
 * the item list. PlainSteps turns the same items into byte-set Steps, and WalkSteps walks those
 * steps greedily over text. The analysis side assumes ToVectorscan's output: escapes are two bytes
 * or four for \xHH, literal braces are escaped, and a ']' inside a class is escaped.
 */
#include "rules/translate.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <utility>
#include <vector>

namespace quenlatch::rules {
namespace {

// Class bodies without brackets, so they can be wrapped in [ ] by escape or spliced into an
// existing class by classEscape; the backslash letters stay as escapes in the output and
// escapedByte reads them back.
constexpr std::string_view kSpace = "\\t\\n\\f\\r ";
constexpr std::string_view kDigit = "0-9";
constexpr std::string_view kWord = "0-9A-Za-z_";

bool isPunct(unsigned char c) { return c < 0x80 && std::ispunct(c) != 0; }

// Printable ASCII is copied unchanged; anything else becomes \xHH, so the 5-byte buffer holds
// backslash, x, two hex digits and the terminator.
void appendByte(std::string& out, unsigned char c) {
  if (c >= 0x20 && c < 0x7f) {
    out += static_cast<char>(c);
    return;
  }
  char hex[5];
  std::snprintf(hex, sizeof hex, "\\x%02x", c);
  out += hex;
}

// The members of the class a Perl escape stands for, or "" when the escape
// is not one of them.
std::string_view classMembers(char c) {
  switch (c) {
    case 's':
    case 'S':
      return kSpace;
    case 'd':
    case 'D':
      return kDigit;
    case 'w':
    case 'W':
      return kWord;
    default:
      return {};
  }
}

// The length of a counted repetition at the start of s ("{3}", "{3,}",
// "{3,5}"), or 0 when s does not start with one. Both libraries read any
// other '{' as a literal brace.
size_t repetitionLength(std::string_view s) {
  // i starts at 1 to skip the '{'. For "{3,5}x", the digits end at 2, the ',' moves i to 3, the
  // second digits end at 4, and s[4] is '}', so the result is 5. "{,5}" gives 0 because a leading
  // count is required.
  size_t i = 1;
  const auto digits = [&] {
    size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) ++i;
    return i > start;
  };
  if (!digits()) return 0;
  if (i < s.size() && s[i] == ',') {
    ++i;
    digits();
  }
  if (i < s.size() && s[i] == '}') return i + 1;
  return 0;
}

class Translator {
 public:
  explicit Translator(std::string_view in) : in_(in) {}

  // The first token with no rewrite rejects the whole pattern, so a partial output is never
  // returned.
  std::optional<std::string> Run() {
    while (pos_ < in_.size()) {
      if (!step()) return std::nullopt;
    }
    return out_;
  }

 private:
  bool step() {
    const unsigned char c = static_cast<unsigned char>(in_[pos_]);
    switch (c) {
      case '\\':
        return escape();
      case '[':
        return charClass();
      case '.':
        out_ += "[^\\n]";
        ++pos_;
        return true;
      case '(':
        return group();
      case '{':
        return brace();
      // Anchors have no rewrite.
      case '^':
      case '$':
        return false;
      // Copied unchanged; a ')' closes a group that group() opened as (?:.
      case ')':
      case '|':
      case '?':
      case '*':
      case '+':
        out_ += static_cast<char>(c);
        ++pos_;
        return true;
      default:
        appendByte(out_, c);
        ++pos_;
        return true;
    }
  }

  bool escape() {
    // A trailing lone backslash fails.
    if (pos_ + 1 >= in_.size()) return false;
    const char e = in_[pos_ + 1];
    pos_ += 2;
    if (std::string_view members = classMembers(e); !members.empty()) {
      // An uppercase letter means the negated class, so \S becomes [^\t\n\f\r ].
      const bool negated = std::isupper(static_cast<unsigned char>(e)) != 0;
      out_ += negated ? "[^" : "[";
      out_ += members;
      out_ += ']';
      return true;
    }
    // Letter escapes other than the class letters, \b and \B (for example \n or \x) are rejected
    // here, as are digits.
    if (e == 'b' || e == 'B' || isPunct(static_cast<unsigned char>(e))) {
      out_ += '\\';
      out_ += e;
      return true;
    }
    return false;
  }

  bool group() {
    if (in_.substr(pos_, 3) == "(?:") {
      out_ += "(?:";
      pos_ += 3;
      return true;
    }
    // Any other "(?" form is rejected.
    if (in_.substr(pos_, 2) == "(?") return false;  // flags, named groups
    out_ += "(?:";
    ++pos_;
    return true;
  }

  bool brace() {
    // If no counted repetition starts here, the brace becomes literal: "a{x" gives "a\{x".
    const size_t n = repetitionLength(in_.substr(pos_));
    if (n == 0) {
      out_ += "\\{";
      ++pos_;
      return true;
    }
    out_ += in_.substr(pos_, n);
    pos_ += n;
    return true;
  }

  // A bracketed class, copied member by member. A ']' right after '[' or
  // '[^' is a member in both libraries; a '[' inside could open a POSIX
  // class, which is not rewritten.
  bool charClass() {
    ++pos_;
    out_ += '[';
    // A caret right after '[' negates the class and is copied before the first member is read.
    if (pos_ < in_.size() && in_[pos_] == '^') {
      out_ += '^';
      ++pos_;
    }
    bool first = true;
    while (pos_ < in_.size()) {
      const unsigned char c = static_cast<unsigned char>(in_[pos_]);
      // first keeps a leading ']' as a member, written escaped: "[]a]" becomes "[\]a]".
      if (c == ']' && !first) {
        out_ += ']';
        ++pos_;
        return true;
      }
      first = false;
      if (c == '[') return false;
      if (c == ']') {
        out_ += "\\]";
        ++pos_;
      } else if (c == '\\') {
        if (!classEscape()) return false;
      } else {
        appendByte(out_, c);
        ++pos_;
      }
    }
    return false;  // unterminated
  }

  bool classEscape() {
    if (pos_ + 1 >= in_.size()) return false;
    const char e = in_[pos_ + 1];
    pos_ += 2;
    // Lowercase class escapes are spliced in without brackets: "[a\d]" becomes "[a0-9]".
    if (std::string_view members = classMembers(e); !members.empty()) {
      if (std::isupper(static_cast<unsigned char>(e))) return false;  // a negated set inside a set
      out_ += members;
      return true;
    }
    if (isPunct(static_cast<unsigned char>(e))) {
      out_ += '\\';
      out_ += e;
      return true;
    }
    return false;
  }

  std::string_view in_;
  size_t pos_ = 0;
  std::string out_;
};

// One top-level item of a pattern in ToVectorscan's output: an atom and
// the repetition that follows it, if any.
struct Item {
  // begin is where the atom starts, atomEnd is where it ends and its repetition text starts, and
  // end is just past the repetition.
  size_t begin = 0;
  size_t atomEnd = 0;
  size_t end = 0;
  size_t least = 1;  // the least count of the repetition
};

// The length of the atom at the start of s: an escape, a bracketed class,
// a group or one byte; 0 for what cannot start an atom.
size_t atomLength(std::string_view s) {
  // Callers pass a non-empty s. An escape is taken as two bytes, or four for \xHH, which matches
  // what ToVectorscan writes.
  if (s[0] == '\\') return s.size() > 1 && s[1] == 'x' ? 4 : 2;
  if (s[0] == '[' || s[0] == '(') {
    int depth = 0;
    bool inClass = false;
    // Scans until brackets and parentheses are balanced. For "[^\]]", the caret and the escaped
    // ']' are skipped, and the ']' at index 4 closes the class, giving 5.
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (inClass) {
        inClass = s[i] != ']';
      } else if (s[i] == '[') {
        inClass = true;
        if (i + 1 < s.size() && s[i + 1] == '^') ++i;
      } else if (s[i] == '(') {
        ++depth;
      } else if (s[i] == ')') {
        --depth;
      }
      if (!inClass && depth == 0) return i + 1;
    }
    // An unbalanced class or group yields 0, which makes every caller give up.
    return 0;
  }
  // A top-level '|' or a stray ')' cannot start an atom, which is how callers detect alternation.
  return s[0] == '|' || s[0] == ')' ? 0 : 1;
}

// The length of the repetition at the start of s, and its least count.
std::pair<size_t, size_t> repetition(std::string_view s) {
  // With no repetition, n stays 0 and least stays 1. '*' and '?' give least 0, '+' gives 1, and
  // "{3,5}" gives 3 from its leading digits.
  size_t n = 0, least = 1;
  if (!s.empty() && (s[0] == '*' || s[0] == '?' || s[0] == '+')) {
    n = 1;
    least = s[0] == '+' ? 1 : 0;
  } else if (!s.empty() && s[0] == '{') {
    n = repetitionLength(s);
    least = 0;
    for (size_t i = 1; i < n && std::isdigit(static_cast<unsigned char>(s[i])); ++i) {
      least = least * 10 + static_cast<size_t>(s[i] - '0');
    }
  }
  // A trailing '?' marks the lazy form and is counted in the length.
  if (n > 0 && n < s.size() && s[n] == '?') ++n;  // lazy
  return {n, least};
}

}  // namespace

Least LeastForm(std::string_view p) {
  Least out;
  out.pattern = std::string(p);
  std::vector<Item> items;
  for (size_t i = 0; i < p.size();) {
    const size_t atom = atomLength(p.substr(i));
    // A pattern that cannot be split, for example one with top-level alternation, is returned as
    // it came.
    if (atom == 0) return out;
    const auto [rep, least] = repetition(p.substr(i + atom));
    items.push_back({i, i + atom, i + atom + rep, rep == 0 ? 1 : least});
    i += atom + rep;
  }
  while (!items.empty() && items.back().least == 0) items.pop_back();
  if (items.empty()) return out;
  const Item& last = items.back();
  // Keeps everything up to the last kept atom but drops its repetition. For "a[bc]+d*", d* is
  // dropped and the cut after [bc] gives "a[bc]".
  out.pattern = std::string(p.substr(0, last.atomEnd));
  if (last.end > last.atomEnd && last.least > 1) {
    out.pattern.append("{").append(std::to_string(last.least)).append("}");
    out.dense = true;
    // "x[a-z]{40,}" becomes "x[a-z]{40}" and is dense, but only a lone non-group item such as
    // "[a-z]{40}" sets runAtom and runCount.
    if (items.size() == 1 && p[last.begin] != '(') {
      out.runAtom = std::string(p.substr(last.begin, last.atomEnd - last.begin));
      out.runCount = last.least;
    }
  }
  return out;
}

std::optional<BoundedRun> BoundRun(std::string_view p, size_t k) {
  std::vector<Item> items;
  for (size_t i = 0; i < p.size();) {
    const size_t atom = atomLength(p.substr(i));
    if (atom == 0) return std::nullopt;
    const auto [rep, least] = repetition(p.substr(i + atom));
    items.push_back({i, i + atom, i + atom + rep, rep == 0 ? 1 : least});
    i += atom + rep;
  }
  // The bound n + 1 < size keeps B non-empty. The first qualifying item wins.
  for (size_t n = 0; n + 1 < items.size(); ++n) {
    const Item& it = items[n];
    // Requires exactly a one-character "+" after a non-group atom; "+?" has end = atomEnd + 2 and
    // is skipped.
    if (p[it.begin] == '(' || it.end != it.atomEnd + 1 || p[it.atomEnd] != '+') continue;
    const std::string_view atom = p.substr(it.begin, it.atomEnd - it.begin);
    const std::string_view after = p.substr(it.end);
    BoundedRun out;
    out.bounded.append(p.substr(0, it.atomEnd))
        .append("{1,")
        .append(std::to_string(k))
        .append("}")
        .append(after);
    // With k = 8, "ab+c" gives bounded "ab{1,8}c" and gate "b{9}c"; the gate leaves out A.
    out.gate.append(atom).append("{").append(std::to_string(k + 1)).append("}").append(after);
    return out;
  }
  return std::nullopt;
}

std::optional<std::string> ToVectorscan(std::string_view re2Pattern) { return Translator(re2Pattern).Run(); }

namespace {

// The byte an escape letter names inside or outside a class, or -1.
int escapedByte(std::string_view s, size_t& i) {
  // i points at the backslash and is moved past the whole escape, including the two hex digits of
  // \xHH.
  const char e = s[i + 1];
  i += 2;
  switch (e) {
    case 't':
      return '\t';
    case 'n':
      return '\n';
    case 'f':
      return '\f';
    case 'r':
      return '\r';
    case 'x': {
      // Fewer than two bytes left for \xHH yields -1.
      if (i + 2 > s.size()) return -1;
      const std::string hex(s.substr(i, 2));
      i += 2;
      return static_cast<int>(std::strtoul(hex.c_str(), nullptr, 16));
    }
    default:
      return isPunct(static_cast<unsigned char>(e)) ? e : -1;
  }
}

// The bytes of a bracketed class in ToVectorscan's output.
std::optional<std::array<bool, 256>> classBytes(std::string_view s) {
  // s holds the whole class with its brackets. The loop below stops before the final ']', so that
  // bracket is never read as a member.
  std::array<bool, 256> in{};
  size_t i = 1;
  const bool negated = i < s.size() && s[i] == '^';
  if (negated) ++i;
  const auto member = [&]() -> int {
    if (s[i] == '\\') return i + 1 < s.size() ? escapedByte(s, i) : -1;
    return static_cast<unsigned char>(s[i++]);
  };
  while (i + 1 < s.size()) {
    const int lo = member();
    if (lo < 0) return std::nullopt;
    int hi = lo;
    // A '-' starts a range only if a member follows it before the closing ']'. In "[a-]", the '-'
    // is read as a member on the next pass.
    if (i + 2 < s.size() && s[i] == '-') {
      ++i;
      hi = member();
      // A reversed range such as "[z-a]" is rejected.
      if (hi < lo) return std::nullopt;
    }
    for (int b = lo; b <= hi; ++b) in[static_cast<size_t>(b)] = true;
  }
  if (negated) {
    for (bool& b : in) b = !b;
  }
  return in;
}

// The step of one atom, its count left at one.
std::optional<Step> atomStep(std::string_view atom) {
  Step step;
  if (atom[0] == '[') {
    std::optional<std::array<bool, 256>> in = classBytes(atom);
    if (!in) return std::nullopt;
    step.bytes = *in;
    return step;
  }
  // \b and \B read no byte. Their empty byte set and counts of 0 make WalkSteps pass them without
  // moving.
  if (atom == "\\b" || atom == "\\B") {
    step.test = true;
    step.least = step.most = 0;
    return step;
  }
  size_t i = 0;
  const int b = atom[0] == '\\' ? escapedByte(atom, i) : static_cast<unsigned char>(atom[0]);
  // Groups and a bare '.' have no step.
  if (b < 0 || atom[0] == '(' || atom[0] == '.') return std::nullopt;
  step.bytes[static_cast<size_t>(b)] = true;
  return step;
}

// The most of a repetition, given its text ("*", "?", "{2,5}", ...).
size_t repetitionMost(std::string_view rep, size_t least) {
  // No repetition gives 1, '*' or '+' gives SIZE_MAX, "{n}" gives least, "{n,}" gives SIZE_MAX,
  // and "{2,5}" gives 5 because strtoul stops at '}'.
  if (rep.empty()) return 1;
  if (rep[0] == '*' || rep[0] == '+') return SIZE_MAX;
  if (rep[0] == '?') return 1;
  const size_t comma = rep.find(',');
  if (comma == std::string_view::npos) return least;
  if (rep[comma + 1] == '}') return SIZE_MAX;
  return std::strtoul(std::string(rep.substr(comma + 1)).c_str(), nullptr, 10);
}

// Whether from any start the steps match in one way only.
bool oneWay(const std::vector<Step>& steps) {
  // varied records that a step with a variable count has been seen, and any test after one breaks
  // the one-way rule.
  bool varied = false;
  for (size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].test) {
      if (varied) return false;
      continue;
    }
    if (steps[i].least == steps[i].most) continue;
    varied = true;
    // Compares bytes with each following step up to the first that must take a byte. For example,
    // "[a-z]+" followed by "a" overlaps and fails, while "[a-z]+" followed by "[0-9]" passes.
    for (size_t j = i + 1; j < steps.size(); ++j) {
      for (size_t b = 0; b < 256; ++b) {
        if (steps[i].bytes[b] && steps[j].bytes[b]) return false;
      }
      if (steps[j].least > 0) break;
    }
  }
  return true;
}

}  // namespace

std::optional<std::vector<Step>> PlainSteps(std::string_view p) {
  std::vector<Step> steps;
  for (size_t i = 0; i < p.size();) {
    const size_t atom = atomLength(p.substr(i));
    if (atom == 0) return std::nullopt;
    std::optional<Step> step = atomStep(p.substr(i, atom));
    if (!step) return std::nullopt;
    const auto [rep, least] = repetition(p.substr(i + atom));
    const std::string_view repText = p.substr(i + atom, rep);
    // Lazy forms such as "*?" are rejected, while a lone "?" is a greedy optional.
    if (!repText.empty() && (repText.back() == '?' && repText.size() > 1)) return std::nullopt;  // lazy
    if (step->test && rep > 0) return std::nullopt;
    if (!step->test) {
      step->least = rep == 0 ? 1 : least;
      step->most = repetitionMost(repText, step->least);
      // A count such as "{5,2}" is rejected.
      if (step->most < step->least) return std::nullopt;
    }
    steps.push_back(*step);
    i += atom + rep;
  }
  if (!oneWay(steps)) return std::nullopt;
  return steps;
}

std::optional<size_t> WalkSteps(std::span<const Step> steps, std::string_view text, size_t begin) {
  size_t pos = begin;
  for (const Step& s : steps) {
    size_t n = 0;
    // Each step takes as many bytes as it may, which oneWay makes the only way on. For example,
    // 'a' then "[0-9]+" on "a12x" from 0 returns 3.
    while (n < s.most && pos < text.size() && s.bytes[static_cast<unsigned char>(text[pos])]) {
      ++pos;
      ++n;
    }
    if (n < s.least) return std::nullopt;
  }
  return pos;
}

}  // namespace quenlatch::rules
