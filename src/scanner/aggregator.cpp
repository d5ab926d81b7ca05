#include "scanner/aggregator.h"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace quenlatch::scanner {

Aggregation Aggregate(const std::vector<Result>& results) {
  Aggregation agg;
  std::unordered_set<std::string> seen;
  for (const Result& r : results) {
    for (const types::Signal& s : r.signals) {
      // A rule's severity is fixed, so signals under one key are equal.
      if (seen.insert(s.rule + ":" + s.message).second) agg.signals.push_back(s);
    }
  }
  for (const types::Signal& s : agg.signals) agg.total += s.severity;
  std::stable_sort(agg.signals.begin(), agg.signals.end(),
                   [](const types::Signal& a, const types::Signal& b) { return a.severity > b.severity; });
  return agg;
}

}  // namespace quenlatch::scanner
