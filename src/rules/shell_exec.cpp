#include "rules/rules.h"

namespace quenlatch::rules {

// curl or wget, whitespace, then on one line a pipe, and "sh" later on that
// line or at the start of the next.
std::span<const types::Pattern> ShellExecRule::Patterns() const {
  static constexpr types::Pattern kPatterns[] = {
      {R"(curl\s.*\|.*\s?(?:ba)?sh)", "pipes curl/wget to shell"},
      {R"(wget\s.*\|.*\s?(?:ba)?sh)", "pipes curl/wget to shell"},
  };
  return kPatterns;
}

}  // namespace quenlatch::rules
