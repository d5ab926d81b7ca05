/*
 * Turns what a scan found into a ScanResult. Findings get paths relative to the root, are capped
 * at kMaxFindingsPerScan keeping the most severe, and are sorted into walk order, while the
 * aggregated signals pass through ApplyBoosts and Classify. Conclude serves the pool-based scan
 * and ConcludePrecise the precise profile; both build the report from the same signals, score and
 * status the result holds. RunScan only dispatches to the options' engine.
 */
#include "engine/pipeline.h"

#include <algorithm>

#include "base/path.h"
#include "engine/boosts.h"
#include "engine/decision.h"
#include "rules/locate.h"
#include "rules/rules.h"
#include "scanner/aggregator.h"

namespace quenlatch::engine {
namespace {

// Byte order with '/' before every other byte: the order of a walk, which
// lists a directory's entries by name.
bool walkOrder(const std::string& a, const std::string& b) {
  return std::lexicographical_compare(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    // Mapping '/' to 0 and every other byte to its value plus one puts "lib/x.js" before
    // "lib-b/y.js", which plain byte order reverses because '-' sorts below '/'.
    const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
    return key(x) < key(y);
  });
}

void limitFindings(ScanResult& out);

bool byPlace(const types::Finding& a, const types::Finding& b) {
  if (a.file != b.file) return walkOrder(a.file, b.file);
  if (a.line != b.line) return a.line < b.line;
  if (a.column != b.column) return a.column < b.column;
  // At the same file, line and column, the more severe finding comes first.
  return a.severity > b.severity;
}

void collectFindings(const std::string& root, std::vector<scanner::Result>& results, ScanResult& out) {
  for (scanner::Result& r : results) {
    const std::string rel = RelativePath(root, r.path);
    for (types::Finding& f : r.findings) {
      f.file = rel;
      out.findings.push_back(std::move(f));
    }
    out.findingsOmitted += r.findingsOmitted;
  }
  limitFindings(out);
}

void limitFindings(ScanResult& out) {
  if (out.findings.size() > static_cast<size_t>(rules::kMaxFindingsPerScan)) {
    // The cut ranks by severity first so that the most severe survive, with place breaking ties;
    // the second sort then restores plain place order.
    std::stable_sort(out.findings.begin(), out.findings.end(), [](const auto& a, const auto& b) {
      return a.severity != b.severity ? a.severity > b.severity : byPlace(a, b);
    });
    out.findingsOmitted += static_cast<int64_t>(out.findings.size()) - rules::kMaxFindingsPerScan;
    out.findings.resize(static_cast<size_t>(rules::kMaxFindingsPerScan));
  }
  std::stable_sort(out.findings.begin(), out.findings.end(), byPlace);
}

}  // namespace

Result<ScanResult> ConcludePrecise(precise::Outcome out, const ScanOptions& options) {
  // An expired precise scan gives an error and no verdict at all.
  if (out.expired) return Error("scan deadline exceeded");
  ScanResult result;
  result.score = out.score;
  result.status = std::move(out.status);
  // Copied rather than moved, because out.signals is moved into the report below.
  result.signals = out.signals;
  if (options.findings) {
    result.findings = std::move(out.findings);
    limitFindings(result);
  }
  result.report = report::New(std::move(out.signals), result.score, result.status);
  return result;
}

std::string RelativePath(const std::string& root, const std::string& path) {
  if (path == root) return std::string(path::Base(path));
  // For root "/t/" or "/t" and path "/t/lib/x.js", any slashes after the prefix are skipped,
  // giving "lib/x.js"; a path that does not start with root comes back unchanged.
  if (path.size() > root.size() && path.compare(0, root.size(), root) == 0) {
    size_t from = root.size();
    while (from < path.size() && path[from] == '/') ++from;
    return path.substr(from);
  }
  return path;
}

ScanResult Conclude(const std::string& root, std::vector<scanner::Result> results) {
  ScanResult result;
  collectFindings(root, results, result);
  scanner::Aggregation agg = scanner::Aggregate(results);
  // Boosts apply to the aggregated total, and a critical signal replaces it with 100 before
  // Classify sees it.
  result.score = engine::ApplyBoosts(agg.signals, agg.total);
  result.status = engine::RatingWord(engine::Classify(result.score));
  result.signals = agg.signals;
  result.report = report::New(std::move(agg.signals), result.score, result.status);
  return result;
}

Result<ScanResult> RunScan(const std::string& dir, const ScanOptions& options) {
  return options.engine->JudgeDirectory(dir, options);
}

// For callers that have only a worker count; every other option keeps its default, including the
// standard engine.
Result<ScanResult> RunScan(const std::string& dir, int64_t workers) {
  return RunScan(dir, ScanOptions{.workers = workers});
}

}  // namespace quenlatch::engine
