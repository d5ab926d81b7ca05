#include "archive/memory_extract.h"

#include <algorithm>
#include <unordered_map>

#include "archive/extract.h"
#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/io.h"
#include "base/path.h"
#include "scanner/traversal.h"

namespace quenlatch::archive {
namespace {

constexpr std::string_view kDest = kMemoryDest;

// Past these a file system may refuse a name (NAME_MAX, and well within
// PATH_MAX with any temporary directory in front).
constexpr size_t kMaxElement = 255;
constexpr size_t kMaxName = 2048;

bool nameFits(std::string_view rel) {
  if (rel.size() > kMaxName || rel.find('\0') != std::string_view::npos) return false;
  size_t start = 0;
  for (size_t slash = rel.find('/'); start <= rel.size(); slash = rel.find('/', start)) {
    const size_t end = slash == std::string_view::npos ? rel.size() : slash;
    if (end - start > kMaxElement) return false;
    start = end + 1;
  }
  return true;
}

// Whether a walk of the destination reads the file at rel: a scannable
// name, and no skipped directory on the way to it.
bool walked(std::string_view rel) {
  size_t start = 0;
  for (size_t slash = rel.find('/'); slash != std::string_view::npos; slash = rel.find('/', start)) {
    if (scanner::detail::IsSkipDir(rel.substr(start, slash - start))) return false;
    start = slash + 1;
  }
  return scanner::detail::HasScanExt(rel.substr(start));
}

// The order of the walk: byte order with '/' before every other byte.
bool walkOrder(const MemoryTree::File& a, const MemoryTree::File& b) {
  return std::lexicographical_compare(
      a.path.begin(), a.path.end(), b.path.begin(), b.path.end(), [](char x, char y) {
        const auto key = [](char c) { return c == '/' ? 0 : static_cast<unsigned char>(c) + 1; };
        return key(x) < key(y);
      });
}

// Mirrors the extractor entry by entry. Where the disk would fail, or where
// what happens on disk depends on more than the names (links, clashes),
// it gives up, and the archive is unpacked on disk instead.
class Unpacker {
 public:
  explicit Unpacker(archive::TarReader& tar) : tar_(tar) {}

  // False to give up.
  bool Entry(const archive::TarHeader& h) {
    const std::string clean = path::Clean(h.name);
    // Whether such a name lands inside depends on the destination's own name.
    if (clean == ".." || clean.starts_with("../")) return false;
    const std::string target = path::Join(kDest, clean);
    if (!IsSubPath(std::string(kDest), target) || RelDepth(std::string(kDest), target) > kMaxExtractDepth)
      return true;  // skipped
    const std::string rel = target.size() > kDest.size() ? target.substr(kDest.size() + 1) : "";
    if (!nameFits(rel)) return false;
    switch (h.type) {
      case '0':
        return file(h, rel);
      case '5':
        return rel.empty() || makeDirs(rel);
      case '2':
        return false;
      default:
        return true;  // hard links, devices, FIFOs and the like are skipped
    }
  }

  MemoryTree Finish() {
    MemoryTree tree;
    tree.files = std::move(files_);
    std::stable_sort(tree.files.begin(), tree.files.end(), walkOrder);
    std::string only;
    int entries = 0;
    for (const auto& [name, kind] : kinds_) {
      if (name.find('/') != std::string::npos) continue;
      ++entries;
      if (kind == Kind::kDir) only = name;
    }
    if (entries == 1) tree.root = only;
    return tree;
  }

 private:
  enum class Kind { kFile, kDir };

  bool file(const archive::TarHeader& h, const std::string& rel) {
    if (h.size > kMaxExtractFile || h.size > kMaxExtractTotal - total_) return true;  // skipped
    if (rel.empty() || kinds_.contains(rel)) return false;  // a directory, or written over
    if (const size_t slash = rel.rfind('/'); slash != std::string::npos && !makeDirs(rel.substr(0, slash)))
      return false;
    kinds_.emplace(rel, Kind::kFile);
    if (kinds_.size() > kMaxMemoryNames) return false;
    total_ += h.size;
    if (!walked(rel)) return true;  // its data is skipped with the next header
    kept_ += h.size;
    if (kept_ > kMaxMemoryTree) return false;
    std::string content(static_cast<size_t>(h.size), '\0');
    for (size_t have = 0; have < content.size();) {
      Result<size_t> n = tar_.Read(content.data() + have, content.size() - have);
      if (!n || *n == 0) return false;
      have += *n;
    }
    files_.push_back({rel, std::move(content)});
    return true;
  }

  // Makes dir and its parents; false where a file stands in the way.
  bool makeDirs(const std::string& dir) {
    for (size_t slash = dir.find('/');; slash = dir.find('/', slash + 1)) {
      const std::string prefix = dir.substr(0, slash);
      auto [it, made] = kinds_.emplace(prefix, Kind::kDir);
      if (!made && it->second != Kind::kDir) return false;
      if (kinds_.size() > kMaxMemoryNames) return false;
      if (slash == std::string::npos) return true;
    }
  }

  archive::TarReader& tar_;
  std::unordered_map<std::string, Kind> kinds_;  // every name made, by path below the destination
  std::vector<MemoryTree::File> files_;
  int64_t total_ = 0;  // bytes of all regular files, as the extractor counts them
  int64_t kept_ = 0;   // bytes of the files kept
};

}  // namespace

std::optional<MemoryTree> UnpackInMemory(std::string_view tarball,
                                         std::chrono::steady_clock::time_point deadline) {
  io::MemoryReader in(tarball);
  Result<std::unique_ptr<archive::GzipReader>> gz = archive::GzipReader::Open(in);
  if (!gz) return std::nullopt;
  DeadlineReader timed(**gz, deadline);
  archive::TarReader tar(timed);
  Unpacker u(tar);
  for (;;) {
    Result<std::optional<archive::TarHeader>> h = tar.Next();
    if (!h) return std::nullopt;
    if (!h->has_value()) return u.Finish();
    if (!u.Entry(**h)) return std::nullopt;
  }
}

}  // namespace quenlatch::archive
