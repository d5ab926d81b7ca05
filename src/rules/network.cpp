/*
 * Lists the network-access patterns; all six share one message, so whichever matches yields the
 * same signal text.
 */
#include "rules/rules.h"

namespace quenlatch::rules {

std::span<const types::Pattern> NetworkRule::Patterns() const {
  static constexpr const char* kMessage = "makes external network requests";
  static constexpr types::Pattern kPatterns[] = {
      {R"(\bfetch\s*\()", kMessage},        {R"(\baxios\b)", kMessage},
      {R"(XMLHttpRequest)", kMessage},      {R"(https?://[^\s"'\)]+)", kMessage},
      {R"(require\(['"]https?)", kMessage}, {R"(require\(['"]net['"])", kMessage},
  };
  return kPatterns;
}

}  // namespace quenlatch::rules
