/*
 * Builds one instance of each built-in rule; the Matcher reports signals in this list's order.
 */
#include <memory>

#include "rules/rules.h"

namespace quenlatch::rules {

types::RuleList BuiltinRules() {
  return {
      std::make_shared<ShellExecRule>(),   std::make_shared<DynamicEvalRule>(),
      std::make_shared<NetworkRule>(),     std::make_shared<EnvAccessRule>(),
      std::make_shared<ObfuscationRule>(), std::make_shared<ChildProcessRule>(),
  };
}

}  // namespace quenlatch::rules
