#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

namespace quenlatch::rules {

// A list of rule patterns (RE2 syntax, Latin-1) compiled into one Vectorscan
// block-mode database. The database is shared read-only; each concurrent
// Match borrows a scratch space of its own from a free list, so there are
// never more scratch spaces than threads matching at once.
class VectorscanSet {
 public:
  // The set for these patterns, compiled once per process. Null when
  // Vectorscan was not built in, a pattern has no faithful rewrite, or
  // compiling failed: the caller then matches with RE2.
  static std::shared_ptr<const VectorscanSet> For(const std::vector<std::string_view>& patterns);

  // Whether Vectorscan is part of this build.
  static bool Available();

  ~VectorscanSet();
  VectorscanSet(const VectorscanSet&) = delete;
  VectorscanSet& operator=(const VectorscanSet&) = delete;

  // For each pattern, whether it occurs in content; nothing when the scan
  // itself failed (no memory for a scratch space, a text too long).
  std::optional<std::vector<bool>> Match(std::string_view content) const;

  struct Impl;

 private:
  explicit VectorscanSet(std::unique_ptr<Impl> impl);

  std::unique_ptr<Impl> impl_;
};

}  // namespace quenlatch::rules
