#pragma once

#include "engine/engine.h"

namespace quenlatch::engine {

// The built-in rule catalogue: every scannable file matched on its own,
// the signals aggregated, boosted and classified.
class StandardEngine final : public Engine {
 public:
  std::string_view Name() const override { return "standard"; }
  std::string_view CacheVersion() const override { return ""; }
  Result<ScanResult> JudgeDirectory(const std::string& dir, const ScanOptions& options) const override;
  Result<ScanResult> JudgeUnpacked(const std::string& dir, const ScanOptions& options) const override;
  std::optional<Result<ScanResult>> JudgeInMemory(std::string_view tarball,
                                                  const ScanOptions& options) const override;
  std::vector<ScanResult> JudgePackages(const std::vector<std::string>& roots,
                                        const ScanOptions& options) const override;
};

}  // namespace quenlatch::engine
