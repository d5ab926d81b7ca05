/*
 * Gives EnvAccessRule four regex patterns for environment reads, all reported with one shared
 * message.
 */
#include "rules/rules.h"

namespace quenlatch::rules {

std::span<const types::Pattern> EnvAccessRule::Patterns() const {
  static constexpr const char* kMessage = "accesses environment variables";
  // Only getenv needs \b; the other three patterns match anywhere, so process.env also matches
  // inside process.environ.
  static constexpr types::Pattern kPatterns[] = {
      {R"(process\.env)", kMessage},
      {R"(os\.environ)", kMessage},
      {R"(\bgetenv\s*\()", kMessage},
      {R"(\$ENV\{)", kMessage},
  };
  return kPatterns;
}

}  // namespace quenlatch::rules
