#pragma once

#include <cstdint>
#include <vector>

#include "types/signal.h"

namespace quenlatch::engine {

// The score with boosts for dangerous combinations: +30 for obfuscated code
// that evaluates code, +25 for network access together with environment
// access. A signal of severity 80 or more pins the score to exactly 100.
int64_t ApplyBoosts(const std::vector<types::Signal>& signals, int64_t score);

}  // namespace quenlatch::engine
