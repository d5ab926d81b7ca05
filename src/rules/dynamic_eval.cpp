/*
 * Gives DynamicEvalRule two regex patterns, for eval calls and new Function, both reported with
 * the same message.
 */
#include "rules/rules.h"

namespace quenlatch::rules {

std::span<const types::Pattern> DynamicEvalRule::Patterns() const {
  static constexpr types::Pattern kPatterns[] = {
      {R"(\beval\s*\()", "uses dynamic code evaluation"},
      {R"(new\s+Function\s*\()", "uses dynamic code evaluation"},
  };
  return kPatterns;
}

}  // namespace quenlatch::rules
