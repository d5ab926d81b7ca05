#pragma once

#include <cstdint>
#include <string>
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

}  // namespace quenlatch::precise
