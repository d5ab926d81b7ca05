/*
 * Runs the built-in rules over every file under a directory, then turns the aggregated signals
 * into a boosted score, a status and a report.
 */
#include "proxy/pipeline.h"

#include "engine/boosts.h"
#include "engine/decision.h"
#include "rules/rules.h"
#include "scanner/aggregator.h"
#include "scanner/pool.h"
#include "scanner/traversal.h"

namespace quenlatch::proxy {

Result<ScanResult> RunScan(const std::string& dir, int64_t workers) {
  std::vector<std::string> files = scanner::Walk(dir);
  auto pool = scanner::NewPool(workers, rules::BuiltinRules());
  scanner::Aggregation agg = scanner::Aggregate(pool->Run(files));

  ScanResult result;
  result.score = engine::ApplyBoosts(agg.signals, agg.total);
  result.status = std::string(engine::Classify(result.score));
  // The signals are copied here before they are moved into the report.
  result.signals = agg.signals;
  result.report = report::New(std::move(agg.signals), result.score, result.status);
  return result;
}

}  // namespace quenlatch::proxy
