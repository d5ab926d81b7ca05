#pragma once

#include <optional>
#include <string>
#include <string_view>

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

}  // namespace quenlatch::rules
