#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "report/report.h"
#include "types/signal.h"

namespace quenlatch::proxy {

// The outcome of one scan; score, status and signals are the report's.
struct ScanResult {
  std::vector<types::Signal> signals;
  int64_t score = 0;
  std::string status;
  std::shared_ptr<const report::Report> report;
};

// Walks dir, applies the built-in rules with a pool of workers (below 1
// means 4), aggregates, boosts, classifies and builds a report. A directory
// that does not exist or cannot be read scans as empty.
Result<ScanResult> RunScan(const std::string& dir, int64_t workers);

}  // namespace quenlatch::proxy
