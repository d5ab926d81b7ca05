#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quenlatch::types {

// The built-in rules' ids, as signals and reports name them.
namespace rule_id {
inline constexpr std::string_view kShellExec = "ShellExec";
inline constexpr std::string_view kDynamicEval = "DynamicEval";
inline constexpr std::string_view kNetworkAccess = "NetworkAccess";
inline constexpr std::string_view kEnvAccess = "EnvAccess";
inline constexpr std::string_view kObfuscation = "Obfuscation";
inline constexpr std::string_view kChildProcess = "ChildProcess";
}  // namespace rule_id

// What a signal weighs. One of kCritical or more decides the verdict alone.
namespace severity {
inline constexpr int64_t kCritical = 80;
inline constexpr int64_t kHigh = 50;
inline constexpr int64_t kMedium = 30;
inline constexpr int64_t kLow = 20;
}  // namespace severity

// A regular expression a rule searches for, and the message it gives.
struct Pattern {
  std::string_view regex;
  std::string_view message;
};

// A detection rule. It judges the whole content of one file.
class Rule {
 public:
  virtual ~Rule() = default;

  // The message of the first of the rule's tests that matched, or nothing.
  virtual std::optional<std::string> Check(std::string_view content) const = 0;
  virtual std::string_view Name() const = 0;
  virtual int64_t Severity() const = 0;

  // The rule's regular expressions, in the order Check tries them. A scanner
  // may search for the patterns of many rules in a single pass over a file
  // and then ask CheckUnmatched for the rule's tests that are not patterns.
  virtual std::span<const Pattern> Patterns() const = 0;

  // What Check answers when none of the patterns matched.
  virtual std::optional<std::string> CheckUnmatched(std::string_view) const { return std::nullopt; }

  // Where the test behind CheckUnmatched fired, as a byte range of the
  // content, for rules that have such a test.
  struct Span {
    size_t begin = 0;
    size_t end = 0;
  };
  virtual std::optional<Span> LocateUnmatched(std::string_view) const { return std::nullopt; }
};

using RuleList = std::vector<std::shared_ptr<const Rule>>;

}  // namespace quenlatch::types
