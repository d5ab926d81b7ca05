#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// A package archive unpacked into memory instead of onto disk, for the
// archives where that gives exactly what unpacking with ExtractTarball and
// walking the result would: the same files, the same contents, the same
// package root.
namespace quenlatch::archive {

// At most this many bytes of file content are held; a larger archive is
// unpacked on disk.
inline constexpr int64_t kMaxMemoryTree = 16 << 20;
// At most this many names (files and directories) are tracked; an archive
// of more is unpacked on disk.
inline constexpr size_t kMaxMemoryNames = 20000;

// What stands for the destination in names: the lexical checks decide as
// they do on disk for every name that does not climb above it.
inline constexpr std::string_view kMemoryDest = "/quenlatch-memory";

struct MemoryTree {
  struct File {
    std::string path;  // relative to the destination
    std::string content;
  };
  // The files a walk of the destination would read (scannable names, none
  // below a skipped directory), in the walk's order.
  std::vector<File> files;
  // The destination's single entry when that is a directory, else "".
  std::string root;
};

// The archive's tree, or nothing when it cannot be mirrored exactly and
// must be unpacked on disk: it holds a symbolic link; a name that climbs
// above the destination, that a file system may refuse (NUL, a long
// element) or that clashes with an earlier entry; more than kMaxMemoryTree
// bytes of scannable content or more than kMaxMemoryNames names; or the stream fails or runs past the
// deadline (unpacking on disk then gives the error).
std::optional<MemoryTree> UnpackInMemory(std::string_view tarball,
                                         std::chrono::steady_clock::time_point deadline);

}  // namespace quenlatch::archive
