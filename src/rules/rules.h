#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "types/rule.h"

// The built-in detection rules. Each is a stateless record; its name,
// severity and patterns are constants of its type.
namespace quenlatch::rules {

// A rule that answers with the message of the first of its patterns that
// matches, or with CheckUnmatched when none does.
class PatternRule : public types::Rule {
 public:
  std::optional<std::string> Check(std::string_view content) const override;
};

class ShellExecRule final : public PatternRule {
 public:
  std::string_view Name() const override { return types::rule_id::kShellExec; }
  int64_t Severity() const override { return types::severity::kCritical; }
  std::span<const types::Pattern> Patterns() const override;
};

class DynamicEvalRule final : public PatternRule {
 public:
  std::string_view Name() const override { return types::rule_id::kDynamicEval; }
  int64_t Severity() const override { return types::severity::kHigh; }
  std::span<const types::Pattern> Patterns() const override;
};

class NetworkRule final : public PatternRule {
 public:
  std::string_view Name() const override { return types::rule_id::kNetworkAccess; }
  int64_t Severity() const override { return types::severity::kMedium; }
  std::span<const types::Pattern> Patterns() const override;
};

class EnvAccessRule final : public PatternRule {
 public:
  std::string_view Name() const override { return types::rule_id::kEnvAccess; }
  int64_t Severity() const override { return types::severity::kMedium; }
  std::span<const types::Pattern> Patterns() const override;
};

class ObfuscationRule final : public PatternRule {
 public:
  std::string_view Name() const override { return types::rule_id::kObfuscation; }
  int64_t Severity() const override { return types::severity::kMedium; }
  std::span<const types::Pattern> Patterns() const override;
  // Minified or packed code: a line longer than 500 bytes.
  std::optional<std::string> CheckUnmatched(std::string_view content) const override;
  // The first such line, without its '\n'.
  std::optional<Span> LocateUnmatched(std::string_view content) const override;
};

class ChildProcessRule final : public PatternRule {
 public:
  std::string_view Name() const override { return types::rule_id::kChildProcess; }
  int64_t Severity() const override { return types::severity::kLow; }
  std::span<const types::Pattern> Patterns() const override;
};

// One rule of each type, in the order a scan applies them.
types::RuleList BuiltinRules();

}  // namespace quenlatch::rules
