#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quenlatch::scanner {

// Files larger than this are never read.
inline constexpr int64_t kMaxFileSize = 1048576;

// The scannable files under root (or root itself when it is a file), in
// depth-first order with each directory's entries in byte order of their
// names. Links are never followed. Directories named node_modules, .git or
// .quenlatch are not entered; a file is scannable when its lower-cased
// extension is one of .js .mjs .cjs .ts .tsx .json .sh .bash .py and its own
// size is at most limit. Whatever cannot be read is left out: the walk
// never fails.
std::vector<std::string> WalkWithLimit(const std::string& root, int64_t limit);

namespace detail {

// The walk's choices, for the pool's walk that reads as it goes.
bool IsSkipDir(std::string_view name);
bool HasScanExt(std::string_view name);
std::string JoinChild(const std::string& dir, std::string_view name);

}  // namespace detail

inline std::vector<std::string> Walk(const std::string& root) { return WalkWithLimit(root, kMaxFileSize); }

}  // namespace quenlatch::scanner
