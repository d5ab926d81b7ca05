/*
 * Adapts the precise rule scan to the engine interface. Each entry point runs precise::ScanPackage
 * or precise::ScanPackages and passes the outcome to ConcludePrecise with the same options, so the
 * worker count and deadline reach the scan unchanged.
 */
#include "engine/precise.h"

#include <string>

#include "engine/archive_scan.h"
#include "engine/pipeline.h"
#include "precise/catalogue.h"
#include "precise/scan.h"

namespace quenlatch::engine {

std::string_view PreciseEngine::CacheVersion() const {
  // Built once, on the first call. The view stays valid for the whole process because the string
  // is static.
  static const std::string version = "precise-" + precise::RulesVersion();
  return version;
}

Result<ScanResult> PreciseEngine::JudgeDirectory(const std::string& dir, const ScanOptions& options) const {
  return ConcludePrecise(precise::ScanPackage(dir, options.workers, options.deadline), options);
}

Result<ScanResult> PreciseEngine::JudgeUnpacked(const std::string& dir, const ScanOptions& options) const {
  return JudgeDirectory(PackageRoot(dir), options);
}

std::optional<Result<ScanResult>> PreciseEngine::JudgeInMemory(std::string_view, const ScanOptions&) const {
  return std::nullopt;
}

std::vector<ScanResult> PreciseEngine::JudgePackages(const std::vector<std::string>& roots,
                                                     const ScanOptions& options) const {
  std::vector<precise::Outcome> outcomes = precise::ScanPackages(roots, options.workers, options.deadline);
  std::vector<ScanResult> out;
  out.reserve(roots.size());
  for (precise::Outcome& o : outcomes) {
    Result<ScanResult> r = ConcludePrecise(std::move(o), options);
    // A package whose conclusion fails still gets an empty ScanResult, so the output keeps one
    // entry per outcome, in order.
    out.push_back(r ? std::move(*r) : ScanResult{});
  }
  return out;
}

}  // namespace quenlatch::engine
