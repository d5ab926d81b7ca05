#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"

namespace quenlatch::archive {

// The name every temporary directory of an unpacked archive begins with.
inline constexpr const char* kTempPrefix = "quenlatch-extract-";

inline constexpr int64_t kMaxExtractFile = 1048576;    // bytes per regular file
inline constexpr int64_t kMaxExtractTotal = 52428800;  // bytes of all regular files
inline constexpr int kMaxExtractDepth = 10;            // path components below the destination

// Unpacks a gzip-compressed tar stream into dest, an existing directory,
// treating the archive as hostile: nothing is written outside dest, deeper
// than ten components, larger than the limits, or through a symbolic link;
// and once the archive is unpacked, no symbolic link is left that leads
// outside dest on disk (through other links, say), so that nothing read
// below dest lies outside it.
// Entries that break a rule, and entries other than regular files,
// directories and symbolic links, are skipped silently. Returns the
// regular files written, in archive order. Errors: "gzip: ...", "tar: ...",
// "mkdir parent <path>: ...", "create <path>: ...", "write <path>: ...",
// "mkdir parent for symlink <path>: ...", "symlink <path> -> <text>: ...",
// "mkdir <path>: ...". What was written before an error stays.
Result<std::vector<std::string>> ExtractTarball(io::Reader& in, const std::string& dest);

struct ExtractOptions {
  // Past this, extraction stops with an error.
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  // Told the running total of regular-file bytes after each file written.
  std::function<void(int64_t total)> onTotal;
};

Result<std::vector<std::string>> ExtractTarball(io::Reader& in, const std::string& dest,
                                                const ExtractOptions& options);

// Passes reads through until the deadline, then fails them: the tar
// reader skips unwanted data through it, which is where a bomb costs time.
class DeadlineReader final : public io::Reader {
 public:
  DeadlineReader(io::Reader& in, std::chrono::steady_clock::time_point deadline)
      : in_(in), deadline_(deadline) {}
  Result<size_t> Read(char* buf, size_t n) override {
    if (std::chrono::steady_clock::now() > deadline_) return Error("extraction deadline exceeded");
    return in_.Read(buf, n);
  }

 private:
  io::Reader& in_;
  std::chrono::steady_clock::time_point deadline_;
};

// Whether target is base or lies lexically inside it. A relative path that
// begins with ".." counts as outside, even a name such as "..x".
bool IsSubPath(const std::string& base, const std::string& target);

// The number of components of target below base: 0 for base itself, -1
// when target is not below base.
int RelDepth(const std::string& base, const std::string& target);

}  // namespace quenlatch::archive
