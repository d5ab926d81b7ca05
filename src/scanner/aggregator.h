#pragma once

#include <cstdint>
#include <vector>

#include "scanner/pool.h"
#include "types/signal.h"

namespace quenlatch::scanner {

struct Aggregation {
  std::vector<types::Signal> signals;  // one per rule and message, most severe first
  int64_t total = 0;                   // the sum of their severities
};

// Merges the results' signals: one per distinct rule and message.
Aggregation Aggregate(const std::vector<Result>& results);

}  // namespace quenlatch::scanner
