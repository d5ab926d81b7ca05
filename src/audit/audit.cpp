#include "audit/audit.h"

#include <atomic>
#include <thread>

#include "rules/rules.h"
#include "scanner/pool.h"

namespace quenlatch::audit {
namespace {

// The precise profile judges a package as a whole (its manifest, what runs
// at install time), so the workers take packages rather than files.
std::vector<PackageScan> scanWhole(std::vector<InstalledPackage> packages,
                                   const proxy::ScanOptions& options) {
  std::vector<proxy::ScanResult> scans(packages.size());
  std::atomic<size_t> next{0};
  auto work = [&] {
    proxy::ScanOptions one = options;
    one.workers = 1;
    for (size_t i = next++; i < packages.size(); i = next++) {
      if (Result<proxy::ScanResult> r = proxy::RunScan(packages[i].dir, one)) scans[i] = std::move(*r);
    }
  };
  const int64_t workers = options.workers < 1 ? 4 : options.workers;
  std::vector<std::thread> threads;
  for (int64_t k = 1; k < workers; ++k) threads.emplace_back(work);
  work();
  for (std::thread& t : threads) t.join();
  std::vector<PackageScan> out;
  out.reserve(packages.size());
  for (size_t i = 0; i < packages.size(); ++i) out.push_back({std::move(packages[i]), std::move(scans[i])});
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
