#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "engine/engine.h"
#include "precise/scan.h"
#include "scanner/pool.h"

namespace quenlatch::engine {

// The judgement of options.engine on dir (Engine::JudgeDirectory).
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

}  // namespace quenlatch::engine
