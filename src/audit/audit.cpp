/*
 * Hands every package directory to the engine in one call, then pairs the results with the
 * packages by position, so the output follows the input order.
 */
#include "audit/audit.h"

namespace quenlatch::audit {

std::vector<PackageScan> ScanPackages(std::vector<InstalledPackage> packages,
                                      const engine::ScanOptions& options) {
  std::vector<std::string> roots;
  roots.reserve(packages.size());
  for (const InstalledPackage& p : packages) roots.push_back(p.dir);
  std::vector<engine::ScanResult> scans = options.engine->JudgePackages(roots, options);
  std::vector<PackageScan> out;
  out.reserve(packages.size());
  // Pairs by index: the engine's result i is taken as the scan of packages[i], and both are moved
  // out.
  for (size_t i = 0; i < packages.size(); ++i) out.push_back({std::move(packages[i]), std::move(scans[i])});
  return out;
}

}  // namespace quenlatch::audit
