#include "scanner/traversal.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "base/path.h"

namespace quenlatch::scanner {
namespace {

constexpr std::array<std::string_view, 3> kSkipDirs = {"node_modules", ".git", ".quenlatch"};
constexpr std::array<std::string_view, 9> kScanExts = {".js",   ".mjs", ".cjs",  ".ts", ".tsx",
                                                       ".json", ".sh",  ".bash", ".py"};

}  // namespace

bool detail::IsSkipDir(std::string_view name) {
  return std::find(kSkipDirs.begin(), kSkipDirs.end(), name) != kSkipDirs.end();
}

bool detail::HasScanExt(std::string_view name) {
  std::string_view ext = path::Ext(name);
  if (ext.size() > 5) return false;  // longer than ".bash": cannot match
  std::string lower(ext);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kScanExts.begin(), kScanExts.end(), lower) != kScanExts.end();
}

std::string detail::JoinChild(const std::string& dir, std::string_view name) {
  std::string out = dir;
  if (out.empty() || out.back() != '/') out += '/';
  out += name;
  return out;
}

namespace {

using detail::HasScanExt;
using detail::IsSkipDir;
using detail::JoinChild;

// A visit still to make: a directory to list, or a file already judged.
struct Pending {
  std::string path;
  bool isDir;
};

struct Entry {
  std::string name;
  unsigned char type;
};

// The entries of an open directory, sorted by name. A read error keeps
// what was read before it.
std::vector<Entry> readEntries(DIR* dir) {
  std::vector<Entry> entries;
  while (struct dirent* d = ::readdir(dir)) {
    std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    entries.push_back({std::string(name), d->d_type});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
  return entries;
}

// Lists a directory and pushes, in reverse, what its walk will visit, so
// that popping gives byte order.
void expand(const std::string& dirPath, int64_t limit, std::vector<Pending>& stack) {
  int fd = ::open(dirPath.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  DIR* dir = ::fdopendir(fd);
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  std::vector<Entry> entries = readEntries(dir);
  std::vector<Pending> visits;
  for (Entry& e : entries) {
    unsigned char type = e.type;
    struct stat st {};
    bool haveStat = false;
    if (type == DT_UNKNOWN) {
      if (::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
      haveStat = true;
      type = S_ISDIR(st.st_mode) ? DT_DIR : DT_REG;
    }
    if (type == DT_DIR) {
      if (!IsSkipDir(e.name)) visits.push_back({JoinChild(dirPath, e.name), true});
      continue;
    }
    if (!HasScanExt(e.name)) continue;
    if (!haveStat && ::fstatat(fd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (st.st_size <= limit) visits.push_back({JoinChild(dirPath, e.name), false});
  }
  ::closedir(dir);
  for (auto it = visits.rbegin(); it != visits.rend(); ++it) stack.push_back(std::move(*it));
}

}  // namespace

std::vector<std::string> WalkWithLimit(const std::string& root, int64_t limit) {
  std::vector<std::string> files;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0) return files;
  if (!S_ISDIR(st.st_mode)) {
    if (HasScanExt(path::Base(root)) && st.st_size <= limit) files.push_back(root);
    return files;
  }
  if (IsSkipDir(path::Base(root))) return files;

  // An explicit stack: trees thousands of levels deep must not exhaust the
  // call stack.
  std::vector<Pending> stack;
  expand(root, limit, stack);
  while (!stack.empty()) {
    Pending next = std::move(stack.back());
    stack.pop_back();
    if (next.isDir) {
      expand(next.path, limit, stack);
    } else {
      files.push_back(std::move(next.path));
    }
  }
  return files;
}

}  // namespace quenlatch::scanner
