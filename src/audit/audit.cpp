#include "audit/audit.h"

#include <unordered_map>

#include "rules/rules.h"
#include "scanner/pool.h"
#include "scanner/traversal.h"

namespace quenlatch::audit {

std::vector<PackageScan> ScanPackages(std::vector<InstalledPackage> packages,
                                      const proxy::ScanOptions& options) {
  std::vector<std::string> files;
  std::unordered_map<std::string, size_t> owner;  // file → package index
  for (size_t i = 0; i < packages.size(); ++i) {
    // The walk does not enter node_modules: nested packages are their own.
    for (std::string& f : scanner::Walk(packages[i].dir)) {
      owner.emplace(f, i);
      files.push_back(std::move(f));
    }
  }
  auto pool = scanner::NewPool(options.workers, rules::BuiltinRules(), options.findings);
  std::vector<std::vector<scanner::Result>> byPackage(packages.size());
  for (scanner::Result& r : pool->Run(files)) {
    byPackage[owner.at(r.path)].push_back(std::move(r));
  }

  std::vector<PackageScan> out;
  out.reserve(packages.size());
  for (size_t i = 0; i < packages.size(); ++i) {
    proxy::ScanResult scan = proxy::Conclude(packages[i].dir, std::move(byPackage[i]));
    out.push_back({std::move(packages[i]), std::move(scan)});
  }
  return out;
}

}  // namespace quenlatch::audit
