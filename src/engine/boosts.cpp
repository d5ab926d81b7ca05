#include "engine/boosts.h"

#include <algorithm>
#include <string_view>

namespace quenlatch::engine {
namespace {

constexpr int64_t kCriticalSeverity = 80;
constexpr int64_t kCriticalScore = 100;

bool has(const std::vector<types::Signal>& signals, std::string_view rule) {
  return std::any_of(signals.begin(), signals.end(), [&](const types::Signal& s) { return s.rule == rule; });
}

}  // namespace

int64_t ApplyBoosts(const std::vector<types::Signal>& signals, int64_t score) {
  if (has(signals, "Obfuscation") && has(signals, "DynamicEval")) score += 30;
  if (has(signals, "NetworkAccess") && has(signals, "EnvAccess")) score += 25;
  const bool critical = std::any_of(signals.begin(), signals.end(),
                                    [](const types::Signal& s) { return s.severity >= kCriticalSeverity; });
  return critical ? kCriticalScore : score;
}

}  // namespace quenlatch::engine
