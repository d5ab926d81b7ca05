#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlatch::rules {

// Rewrites a rule pattern, written for RE2 in Latin-1 mode, into Vectorscan's
// syntax so that both match exactly the same byte strings. The rewrite is
// token by token and leaves nothing to either library's defaults:
//   \s  -> [\t\n\f\r ] (Vectorscan's \s also takes \v; RE2's does not)
//   \S, \d, \D, \w, \W -> the same explicit ASCII classes
//   .   -> [^\n]
//   (   -> (?:  (groups only group; nothing reads captures)
//   a byte outside printable ASCII -> \xHH
//   a { that does not open a counted repetition -> \{
// and keeps escaped punctuation, \b, \B, classes, alternation and the
// quantifiers ? * + {n} {n,} {n,m} (lazy forms too) as they are.
// Anything else (flags, anchors, named groups, POSIX or Unicode classes,
// other escapes) has no rewrite here: the answer is nothing, and callers
// match with RE2.
std::optional<std::string> ToVectorscan(std::string_view re2Pattern);

// A pattern in ToVectorscan's output syntax that matches wherever the given
// one starts a match, and no longer than needed to know that: repetitions
// at its end are cut to their least count ("a[bc]+d*" gives "a[bc]").
// Both start matches at the same places, and the shorter has far fewer
// ends to report. The pattern comes back as it is when it has a top-level
// alternation or would be cut to nothing.
struct Least {
  std::string pattern;
  // It ends in an atom repeated a fixed number of times, more than once
  // ("[a-z]{40}"): in a long run of that atom it still matches at almost
  // every byte.
  bool dense = false;
  // When the whole least form is one single-byte atom repeated runCount
  // times ("[a-z]{40}"), that atom: its matches are the runs of the atom's
  // bytes at least runCount long.
  std::string runAtom;
  size_t runCount = 0;
};
Least LeastForm(std::string_view vectorscanPattern);

// A pattern A c+ B in ToVectorscan's output syntax, where c+ is its first
// single-byte atom at top level repeated with a plain + and B is not
// empty, split in two: A c{1,k} B (bounded) and c{k+1} B (gate). The
// pattern occurs in a text exactly when bounded does, or gate does and the
// pattern itself does: a run of c longer than k ends with k + 1 of them
// before B. Vectorscan scans a bounded run far faster than an unbounded
// one between two literals. Nothing when the pattern has no such run, or
// has a top-level alternation.
struct BoundedRun {
  std::string bounded;
  std::string gate;
};
std::optional<BoundedRun> BoundRun(std::string_view vectorscanPattern, size_t k);

// One item of a pattern that is a plain sequence: a byte class repeated
// greedily from least to most times, or a test that reads no byte (\b,
// \B), which passes wherever the pattern is known to match.
struct Step {
  std::array<bool, 256> bytes{};
  size_t least = 1;
  size_t most = 1;
  bool test = false;
};

// A pattern in ToVectorscan's output syntax as steps, when that pattern
// matches in one way only from any start: each step whose count varies
// takes no byte that what can follow it could take, so taking all it can
// is the only way on, and no test comes after it. Nothing for anything
// else (alternation, groups, lazy repetitions, such overlaps).
std::optional<std::vector<Step>> PlainSteps(std::string_view vectorscanPattern);

// Where the match of steps that starts at begin ends; nothing when none
// starts there.
std::optional<size_t> WalkSteps(std::span<const Step> steps, std::string_view text, size_t begin);

}  // namespace quenlatch::rules
