#pragma once

#include <string>
#include <vector>

namespace quenlatch::testing {

// Checks a SARIF 2.1.0 log against the parts of the schema that the
// objects we write can break: the required members, the members each
// object allows (the schema forbids others), the kinds of values, the level
// names and the lower bounds of lines and columns, and that every result's
// ruleIndex names its ruleId. The problems found, each with its JSON path;
// empty when the log passes.
std::vector<std::string> CheckSarif(const std::string& text);

}  // namespace quenlatch::testing
