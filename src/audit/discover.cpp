#include "audit/discover.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/fs.h"
#include "json/decode.h"
#include "json/value.h"

namespace quenlatch::audit {
namespace {

// A directory to list, by the path to open and the path to show.
struct Dir {
  std::string dir;
  std::string path;
};

// The names of the real directories (not links) inside dir, sorted.
std::vector<std::string> subdirs(const std::string& dir) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return out;
  while (struct dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    // The listing tells a directory from a link; only a file system that
    // does not say costs an lstat.
    bool isDir = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      isDir = ::lstat((dir + "/" + name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    if (isDir) out.push_back(name);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The package whose package.json is in dir, if it names one.
bool readManifest(const std::string& dir, InstalledPackage& p) {
  Result<std::string> text = fs::ReadFile(dir + "/package.json");
  if (!text) return false;
  Result<json::Value> doc = json::Parse(*text);
  if (!doc || doc->kind != json::Value::Kind::kObject) return false;
  for (const json::Member& m : doc->members) {
    if (m.value.kind != json::Value::Kind::kString) continue;
    if (m.key == "name") p.name = m.value.text;
    if (m.key == "version") p.version = m.value.text;
  }
  return !p.name.empty();
}

Dir child(const Dir& parent, const std::string& name) {
  return {parent.dir + "/" + name, parent.path + "/" + name};
}

// The package directories a node_modules directory holds, and the
// node_modules directories of pnpm's store inside it.
void listModules(const Dir& modules, std::vector<Dir>& packages, std::vector<Dir>& more) {
  for (const std::string& name : subdirs(modules.dir)) {
    const Dir d = child(modules, name);
    if (name == ".pnpm") {
      for (const std::string& id : subdirs(d.dir)) more.push_back(child(child(d, id), "node_modules"));
    } else if (name[0] == '.') {
      continue;  // .bin, caches
    } else if (name[0] == '@') {
      for (const std::string& scoped : subdirs(d.dir)) packages.push_back(child(d, scoped));
    } else {
      packages.push_back(d);
    }
  }
}

}  // namespace

std::vector<InstalledPackage> FindInstalled(const std::string& project) {
  std::vector<InstalledPackage> found;
  // An explicit stack of node_modules directories: nesting can be deep.
  std::vector<Dir> stack = {{project + "/node_modules", "node_modules"}};
  while (!stack.empty()) {
    const Dir modules = std::move(stack.back());
    stack.pop_back();
    std::vector<Dir> packages, more;
    listModules(modules, packages, more);
    for (const Dir& d : packages) {
      InstalledPackage p;
      if (!readManifest(d.dir, p)) continue;
      p.dir = d.dir;
      p.path = d.path;
      found.push_back(std::move(p));
      more.push_back(child(d, "node_modules"));
    }
    for (auto it = more.rbegin(); it != more.rend(); ++it) stack.push_back(std::move(*it));
  }
  std::stable_sort(found.begin(), found.end(),
                   [](const InstalledPackage& a, const InstalledPackage& b) { return a.path < b.path; });
  return found;
}

}  // namespace quenlatch::audit
