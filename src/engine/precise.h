#pragma once

#include "engine/engine.h"

namespace quenlatch::engine {

// The precise rules (precise/): a package judged as a whole, from its
// manifest down, weighing what it can do in combination and in context.
class PreciseEngine final : public Engine {
 public:
  std::string_view Name() const override { return "precise"; }
  // Follows the rules' catalogue and the fact extractors' version, so that a
  // changed rule never serves an old verdict.
  std::string_view CacheVersion() const override;
  Result<ScanResult> JudgeDirectory(const std::string& dir, const ScanOptions& options) const override;
  // Reads the package from its root, not from the archive's top.
  Result<ScanResult> JudgeUnpacked(const std::string& dir, const ScanOptions& options) const override;
  // Always on disk: the precise scan reads files by path.
  std::optional<Result<ScanResult>> JudgeInMemory(std::string_view tarball,
                                                  const ScanOptions& options) const override;
  // The workers still share the files of every package.
  std::vector<ScanResult> JudgePackages(const std::vector<std::string>& roots,
                                        const ScanOptions& options) const override;
};

}  // namespace quenlatch::engine
