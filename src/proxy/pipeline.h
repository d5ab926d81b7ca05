#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "precise/scan.h"
#include "proxy/profile.h"
#include "report/report.h"
#include "scanner/pool.h"
#include "types/finding.h"
#include "types/signal.h"

namespace quenlatch::proxy {

// The outcome of one scan; score, status and signals are the report's.
// findings is filled only when the scan was asked for them.
struct ScanResult {
  std::vector<types::Signal> signals;
  int64_t score = 0;
  std::string status;
  std::shared_ptr<const report::Report> report;
  std::vector<types::Finding> findings;
  int64_t findingsOmitted = 0;
};

struct ScanOptions {
  int64_t workers = 4;    // below 1 means 4
  bool findings = false;  // locate where the rules fired
  Profile profile = Profile::kStandard;
  // Past this the scan stops and fails with "scan deadline exceeded".
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
};

// Walks dir, applies the built-in rules with a pool of workers,
// aggregates, boosts, classifies and builds a report. A directory that does
// not exist or cannot be read scans as empty. The precise profile judges
// the package with its own rules instead (precise/scan.h).
Result<ScanResult> RunScan(const std::string& dir, const ScanOptions& options);
Result<ScanResult> RunScan(const std::string& dir, int64_t workers);

// The verdict on the files of one root, from what the pool found in them.
// Findings, when the pool located them, get paths relative to root and are
// ordered by file, line and column; past kMaxFindingsPerScan the most
// severe are kept.
ScanResult Conclude(const std::string& root, std::vector<scanner::Result> results);

// The verdict of the precise profile's scan of one package; fails when the
// scan ran past its deadline.
Result<ScanResult> ConcludePrecise(precise::Outcome out, const ScanOptions& options);

// path relative to root, '/'-separated; a root that is itself the file
// gives the file's name.
std::string RelativePath(const std::string& root, const std::string& path);

}  // namespace quenlatch::proxy
