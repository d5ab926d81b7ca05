#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "types/finding.h"
#include "types/signal.h"

// The precise profile's scan of one package directory (or one file).
namespace quenlatch::precise {

struct Outcome {
  std::vector<types::Signal> signals;  // most severe first
  std::vector<types::Finding> findings;
  int64_t score = 0;
  std::string status;
  bool expired = false;  // the deadline passed: files were left unread
};

// Bytes read from one file at most, and from one package in total: big
// bundles are read, but a package cannot make a scan read without end.
inline constexpr int64_t kMaxFileBytes = 8 << 20;
inline constexpr int64_t kMaxPackageBytes = 256 << 20;

// Never fails: what cannot be read is left out. workers below 1 means 4.
// Past the deadline no further file is read, and the outcome says so.
Outcome ScanPackage(
    const std::string& root, int64_t workers,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

// ScanPackage of each root, in their order, by one set of workers that
// share the files of all of them.
std::vector<Outcome> ScanPackages(
    const std::vector<std::string>& roots, int64_t workers,
    std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max());

}  // namespace quenlatch::precise
