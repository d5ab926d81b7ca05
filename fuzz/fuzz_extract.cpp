// Feeds arbitrary bytes to the extractor and checks, after every input,
// that nothing was made beside the destination and that every regular file
// and the total respect the limits; and while it runs, that the running
// total never goes down and never passes the limit. Whenever the archive
// unpacks in memory too, what a scan would read there must be what it
// reads on disk: the same files, in the same order, with the same content,
// under the same package root.
#include <dirent.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "archive/extract.h"
#include "archive/memory_extract.h"
#include "base/fs.h"
#include "base/io.h"
#include "engine/archive_scan.h"
#include "scanner/traversal.h"

namespace {

using namespace quenlatch;

const std::string& sandbox() {
  static const std::string dir = [] {
    std::string p = "/tmp/quenlatch-fuzz-XXXXXX";
    if (::mkdtemp(p.data()) == nullptr) std::abort();
    return p;
  }();
  return dir;
}

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "violated: %s\n", what);
    std::abort();
  }
}

// Walks dir without following links, totalling regular-file bytes.
void walk(const std::string& dir, int depth, int64_t& total) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = dir + "/" + std::string(name);
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) continue;
    check(depth + 1 <= archive::kMaxExtractDepth, "depth");
    if (S_ISREG(st.st_mode)) {
      check(st.st_size <= archive::kMaxExtractFile, "file size");
      check((st.st_mode & 07000) == 0, "special mode bits");
      total += st.st_size;
    } else if (S_ISDIR(st.st_mode)) {
      walk(p, depth + 1, total);
    } else {
      check(S_ISLNK(st.st_mode), "only files, directories and links");
    }
  }
  ::closedir(d);
}

void sameAsInMemory(std::string_view input, bool extracted, const std::string& dest) {
  std::optional<archive::MemoryTree> tree =
      archive::UnpackInMemory(input, std::chrono::steady_clock::time_point::max());
  if (!tree) return;
  check(extracted, "unpacked in memory, failed on disk");
  const std::vector<std::string> files = scanner::Walk(dest);
  check(files.size() == tree->files.size(), "the same number of files");
  for (size_t i = 0; i < files.size(); ++i) {
    check(files[i] == dest + "/" + tree->files[i].path, "the same file in the same place");
    Result<std::string> content = fs::ReadFile(files[i]);
    check(content && *content == tree->files[i].content, "the same content");
  }
  check(engine::PackageRoot(dest) == (tree->root.empty() ? dest : dest + "/" + tree->root),
        "the same package root");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string dest = sandbox() + "/dest";
  ::mkdir(dest.c_str(), 0755);
  io::MemoryReader src(std::string_view(reinterpret_cast<const char*>(data), size));
  int64_t last = 0;
  archive::ExtractOptions options;
  options.onTotal = [&](int64_t total) {
    check(total >= last, "running total went down");
    check(total <= archive::kMaxExtractTotal, "running total past the limit");
    last = total;
  };
  const bool extracted = archive::ExtractTarball(src, dest, options).ok();
  sameAsInMemory(std::string_view(reinterpret_cast<const char*>(data), size), extracted, dest);

  int64_t total = 0;
  walk(dest, 0, total);
  check(total <= archive::kMaxExtractTotal, "total size");
  DIR* d = ::opendir(sandbox().c_str());
  int entries = 0;
  while (struct dirent* e = ::readdir(d))
    entries += std::string_view(e->d_name) != "." && std::string_view(e->d_name) != "..";
  ::closedir(d);
  check(entries == 1, "nothing beside the destination");
  fs::RemoveAll(dest);
  return 0;
}
