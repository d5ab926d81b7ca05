#include "engine/boosts.h"

#include <algorithm>
#include <string_view>

#include "types/rule.h"

namespace quenlatch::engine {
namespace {

// Dangerous together: obfuscated code that evaluates code, and network
// access beside environment access.
constexpr int64_t kObfuscatedEvalBoost = 30;
constexpr int64_t kNetworkEnvBoost = 25;
// What a single critical signal pins the score to.
constexpr int64_t kCriticalScore = 100;

bool has(const std::vector<types::Signal>& signals, std::string_view rule) {
  return std::any_of(signals.begin(), signals.end(), [&](const types::Signal& s) { return s.rule == rule; });
}

}  // namespace

int64_t ApplyBoosts(const std::vector<types::Signal>& signals, int64_t score) {
  using namespace types::rule_id;
  if (has(signals, kObfuscation) && has(signals, kDynamicEval)) score += kObfuscatedEvalBoost;
  if (has(signals, kNetworkAccess) && has(signals, kEnvAccess)) score += kNetworkEnvBoost;
  const bool critical = std::any_of(signals.begin(), signals.end(),
                                    [](const types::Signal& s) { return s.severity >= types::severity::kCritical; });
  return critical ? kCriticalScore : score;
}

}  // namespace quenlatch::engine
