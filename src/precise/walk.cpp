/*
 * Lists the script, shell and package.json files under a root and reads such files with a size
 * cap. WalkSources walks directories depth-first with an explicit stack, never follows symbolic
 * links, and skips .git, .quenlatch and, when the options say so, node_modules. ReadCapped reads
 * into a fresh string sized from fstat. ReadBuffer::Read reuses one growing buffer across calls,
 * so Text stays valid only until the next Read.
 */
#include "precise/walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "base/path.h"

namespace quenlatch::precise {
namespace {

// A regular file's lowered extension must be one of these to count as a script; "x.d.ts" matches
// ".ts" here and is turned away by declaration.
constexpr std::array<std::string_view, 8> kScriptExts = {".js", ".mjs", ".cjs", ".jsx",
                                                         ".ts", ".mts", ".cts", ".tsx"};

// Only ASCII A-Z are lowered, so "App.TSX" gives ".tsx".
std::string lowerExt(std::string_view name) {
  std::string ext(path::Ext(name));
  for (char& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  return ext;
}

bool declaration(std::string_view name) {
  return name.ends_with(".d.ts") || name.ends_with(".d.mts") || name.ends_with(".d.cts");
}

// A directory waiting on the stack: its path on disk, its path from the root (empty for the root
// itself) and its depth, the root being 0.
struct Dir {
  std::string path;
  std::string rel;
  int depth;
};

}  // namespace

bool InsideNodeModules(const std::string& root) {
  std::string clean = path::Clean(root);
  return clean.find("node_modules/") != std::string::npos || clean.starts_with("node_modules");
}

std::vector<SourceFile> WalkSources(const std::string& root, const WalkOptions& options) {
  std::vector<SourceFile> out;
  struct stat st {};
  // lstat keeps a symbolic-link root from counting as a directory; such a root, or one that cannot
  // be stat'ed, yields an empty list.
  if (::lstat(root.c_str(), &st) != 0) return out;
  if (!S_ISDIR(st.st_mode)) {
    // A regular file given as the root is listed whatever its extension, with its base name as
    // rel.
    if (S_ISREG(st.st_mode)) out.push_back({root, path::Base(root), lowerExt(root) == ".sh"});
    return out;
  }
  std::vector<Dir> stack{{root, "", 0}};
  while (!stack.empty()) {
    Dir d = std::move(stack.back());
    stack.pop_back();
    DIR* dir = ::opendir(d.path.c_str());
    if (dir == nullptr) continue;
    std::vector<std::pair<std::string, unsigned char>> entries;
    while (struct dirent* e = ::readdir(dir)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") entries.emplace_back(std::string(n), e->d_type);
    }
    ::closedir(dir);
    // Descending order makes subdirectories pop off the stack in ascending name order, so the
    // result does not depend on readdir's order; files within one directory are appended in
    // descending order.
    std::sort(entries.begin(), entries.end(), std::greater<>());
    for (auto& [name, type] : entries) {
      std::string p = d.path + "/" + name;
      std::string rel = d.rel.empty() ? name : d.rel + "/" + name;
      if (type == DT_UNKNOWN) {
        struct stat es {};
        if (::lstat(p.c_str(), &es) != 0) continue;
        // Anything that is not a directory or regular file, symbolic links included, becomes
        // DT_LNK and is dropped below.
        type = S_ISDIR(es.st_mode) ? DT_DIR : S_ISREG(es.st_mode) ? DT_REG : DT_LNK;
      }
      if (type == DT_DIR) {
        // With maxDepth 64, a directory at depth 64 is entered and its files listed; one at depth
        // 65 is not.
        if (name == ".git" || name == ".quenlatch" || d.depth + 1 > options.maxDepth) continue;
        if (name == "node_modules" && !options.enterNodeModules) continue;
        stack.push_back({p, rel, d.depth + 1});
      } else if (type == DT_REG) {
        std::string ext = lowerExt(name);
        bool script =
            std::find(kScriptExts.begin(), kScriptExts.end(), ext) != kScriptExts.end() && !declaration(name);
        bool shell = ext == ".sh" || ext == ".bash";
        if (script || shell || name == "package.json") out.push_back({p, rel, shell});
      }
    }
  }
  return out;
}

bool ReadCapped(const std::string& path, int64_t max, std::string& out) {
  // O_NOFOLLOW refuses a symbolic link as the last component; O_NONBLOCK keeps opening a FIFO from
  // hanging before fstat rejects it.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return false;
  }
  out.resize(static_cast<size_t>(std::min<int64_t>(st.st_size, max)));
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A read error or early end keeps what was read, and the call still returns true.
  out.resize(got);
  return true;
}

bool ReadBuffer::Read(const std::string& path, int64_t max) {
  size_ = 0;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  // A negative max gives a limit of 0: nothing is read and the call returns true with empty text.
  const size_t limit = static_cast<size_t>(std::max<int64_t>(max, 0));
  // Room for the most a file may hold, at once: pages are only given to
  // the process as files are read into them, and nothing is ever copied.
  if (capacity_ < limit) {
    // The buffer only grows; a smaller limit later reuses it, and the old content is lost.
    data_.reset(new char[limit]);
    capacity_ = limit;
  }
  bool ok = true;
  while (size_ < limit) {
    const size_t want = limit - size_;
    const ssize_t n = ::read(fd, data_.get() + size_, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      ok = false;
      break;
    }
    size_ += static_cast<size_t>(n);
    // A regular file reads short only at its end.
    if (static_cast<size_t>(n) < want) break;
  }
  ::close(fd);
  return ok;
}

}  // namespace quenlatch::precise
