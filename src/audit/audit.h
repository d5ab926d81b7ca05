#pragma once

#include <vector>

#include "audit/discover.h"
#include "engine/pipeline.h"

namespace quenlatch::audit {

struct PackageScan {
  InstalledPackage package;
  engine::ScanResult scan;  // findings relative to the package's directory
};

// Scans each package on its own, without its nested node_modules, with one
// pool of workers for all of them: a tree of a thousand packages costs what
// one scan of the same files costs. In the order of packages.
std::vector<PackageScan> ScanPackages(std::vector<InstalledPackage> packages,
                                      const engine::ScanOptions& options);

}  // namespace quenlatch::audit
