/*
 * Gives ChildProcessRule its three regex patterns, all reported with one shared message.
 */
#include "rules/rules.h"

namespace quenlatch::rules {

std::span<const types::Pattern> ChildProcessRule::Patterns() const {
  static constexpr const char* kMessage = "uses child process execution";
  // The array is static, so the span returned below stays valid after the call.
  static constexpr types::Pattern kPatterns[] = {
      {R"(\bexec\s*\()", kMessage},
      {R"(\bspawn\s*\()", kMessage},
      {R"(child_process)", kMessage},
  };
  return kPatterns;
}

}  // namespace quenlatch::rules
