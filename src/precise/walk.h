#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// The precise profile's walk. Unlike the standard walk it descends into
// bundled node_modules and deep trees and lists big files and .jsx/.mts/.cts
// sources; only type declarations and version-control state are skipped.
namespace quenlatch::precise {

struct SourceFile {
  std::string path;  // on disk
  std::string rel;   // relative to the root, '/'-separated
  bool shell = false;
};

struct WalkOptions {
  // Descend into node_modules. An installed package's own node_modules holds
  // dependencies that npm installed, judged as packages of their own; a
  // package as published carries there only what it bundles.
  bool enterNodeModules = true;
  int maxDepth = 64;
};

std::vector<SourceFile> WalkSources(const std::string& root, const WalkOptions& options);

// Whether a path lies inside an installed node_modules tree.
bool InsideNodeModules(const std::string& root);

// Reads at most max bytes of a regular file without following links.
bool ReadCapped(const std::string& path, int64_t max, std::string& out);

// A buffer that files the walk listed are read into, one after another,
// without asking their size: a file costs an open, its reads and a close.
class ReadBuffer {
 public:
  // At most max bytes of the file, without following links; false when it
  // cannot be opened or read (a directory put in its place).
  bool Read(const std::string& path, int64_t max);
  std::string_view Text() const { return {data_.get(), size_}; }

 private:
  std::unique_ptr<char[]> data_;
  size_t capacity_ = 0;
  size_t size_ = 0;
};

}  // namespace quenlatch::precise
