#include "engine/standard.h"

#include <algorithm>

#include "archive/memory_extract.h"
#include "engine/archive_scan.h"
#include "engine/pipeline.h"
#include "rules/rules.h"
#include "scanner/pool.h"

namespace quenlatch::engine {
namespace {

// Content per scan worker when the files are in memory.
constexpr size_t kBytesPerWorker = 256 << 10;

// The built-in rules compiled once for the process, with and without
// locating; every tarball's pool shares them.
const scanner::Pool& compiledRules(bool locate) {
  static const std::unique_ptr<scanner::Pool> located = scanner::NewPool(1, rules::BuiltinRules(), true);
  static const std::unique_ptr<scanner::Pool> plain = scanner::NewPool(1, rules::BuiltinRules(), false);
  return locate ? *located : *plain;
}

}  // namespace

Result<ScanResult> StandardEngine::JudgeDirectory(const std::string& dir, const ScanOptions& options) const {
  auto pool = scanner::NewPool(options.workers, rules::BuiltinRules(), options.findings);
  pool->SetDeadline(options.deadline);
  std::vector<scanner::Result> results = pool->RunTree(dir);
  if (pool->Expired()) return Error("scan deadline exceeded");
  return Conclude(dir, std::move(results));
}

Result<ScanResult> StandardEngine::JudgeUnpacked(const std::string& dir, const ScanOptions& options) const {
  // The walk starts at dir, as it always has, so the verdict is the same
  // whether or not the archive has a single top-level directory.
  scanner::Pool pool(options.workers, compiledRules(options.findings));
  pool.SetDeadline(options.deadline);
  std::vector<scanner::Result> results = pool.RunTree(dir);
  if (pool.Expired()) return Error("scan deadline exceeded");
  return Conclude(PackageRoot(dir), std::move(results));
}

std::optional<Result<ScanResult>> StandardEngine::JudgeInMemory(std::string_view tarball,
                                                                const ScanOptions& options) const {
  std::optional<archive::MemoryTree> tree = archive::UnpackInMemory(tarball, options.deadline);
  if (!tree) return std::nullopt;
  const std::string dest(archive::kMemoryDest);
  std::vector<scanner::Pool::Content> files;
  files.reserve(tree->files.size());
  size_t bytes = 0;
  for (const archive::MemoryTree::File& f : tree->files) {
    files.push_back({dest + "/" + f.path, f.content});
    bytes += f.content.size();
  }
  // A thread costs more than matching a small package takes.
  const int64_t workers = std::clamp<int64_t>(static_cast<int64_t>(bytes / kBytesPerWorker), 1,
                                              scanner::Workers(options.workers));
  scanner::Pool pool(workers, compiledRules(options.findings));
  pool.SetDeadline(options.deadline);
  std::vector<scanner::Result> results = pool.RunContents(files);
  if (pool.Expired()) return Result<ScanResult>(Error("scan deadline exceeded"));
  return Result<ScanResult>(
      Conclude(tree->root.empty() ? dest : dest + "/" + tree->root, std::move(results)));
}

std::vector<ScanResult> StandardEngine::JudgePackages(const std::vector<std::string>& roots,
                                                      const ScanOptions& options) const {
  // The walk does not enter node_modules: nested packages are their own.
  auto pool = scanner::NewPool(options.workers, rules::BuiltinRules(), options.findings);
  std::vector<std::vector<scanner::Result>> byPackage = pool->RunTrees(roots);
  std::vector<ScanResult> out;
  out.reserve(roots.size());
  for (size_t i = 0; i < roots.size(); ++i) out.push_back(Conclude(roots[i], std::move(byPackage[i])));
  return out;
}

}  // namespace quenlatch::engine
