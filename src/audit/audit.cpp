#include "audit/audit.h"

#include "precise/scan.h"
#include "rules/rules.h"
#include "scanner/pool.h"

namespace quenlatch::audit {
namespace {

// The precise profile judges a package as a whole (its manifest, what runs
// at install time); its workers still share the files of every package.
std::vector<PackageScan> scanWhole(std::vector<InstalledPackage> packages,
                                   const proxy::ScanOptions& options) {
  std::vector<std::string> roots;
  roots.reserve(packages.size());
  for (const InstalledPackage& p : packages) roots.push_back(p.dir);
  std::vector<precise::Outcome> outcomes = precise::ScanPackages(roots, options.workers, options.deadline);
  std::vector<PackageScan> out;
  out.reserve(packages.size());
  for (size_t i = 0; i < packages.size(); ++i) {
    Result<proxy::ScanResult> r = proxy::ConcludePrecise(std::move(outcomes[i]), options);
    out.push_back({std::move(packages[i]), r ? std::move(*r) : proxy::ScanResult{}});
  }
  return out;
}

}  // namespace

std::vector<PackageScan> ScanPackages(std::vector<InstalledPackage> packages,
                                      const proxy::ScanOptions& options) {
  if (options.profile == proxy::Profile::kPrecise) return scanWhole(std::move(packages), options);
  // The walk does not enter node_modules: nested packages are their own.
  std::vector<std::string> roots;
  roots.reserve(packages.size());
  for (const InstalledPackage& p : packages) roots.push_back(p.dir);
  auto pool = scanner::NewPool(options.workers, rules::BuiltinRules(), options.findings);
  std::vector<std::vector<scanner::Result>> byPackage = pool->RunTrees(roots);

  std::vector<PackageScan> out;
  out.reserve(packages.size());
  for (size_t i = 0; i < packages.size(); ++i) {
    proxy::ScanResult scan = proxy::Conclude(packages[i].dir, std::move(byPackage[i]));
    out.push_back({std::move(packages[i]), std::move(scan)});
  }
  return out;
}

}  // namespace quenlatch::audit
