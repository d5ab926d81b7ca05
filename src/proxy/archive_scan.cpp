/*
 * Decides whether a file is a package tarball, unpacks it and scans the files with the built-in
 * rules. ScanTarball first tries unpacking into memory and scanning the contents there. The
 * precise profile, or a tarball UnpackInMemory will not take, falls back to ScanTarballOnDisk,
 * which extracts into a temporary directory removed afterwards. Both paths report findings
 * relative to the package root found by PackageRoot. When one of them fails, the caller's
 * TarballStep records which step.
 */
#include "proxy/archive_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "base/fs.h"
#include "base/io.h"
#include "proxy/extract.h"
#include "proxy/memory_extract.h"
#include "rules/rules.h"
#include "scanner/traversal.h"

namespace quenlatch::proxy {
namespace {

constexpr const char* kTempPrefix = "quenlatch-extract-";

// Content per scan worker when the files are in memory.
constexpr size_t kBytesPerWorker = 256 << 10;

// Only s is lowered, so suffix must be given in lower case.
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Owns fd and closes it on destruction; copying is deleted so the descriptor is never closed
// twice.
class FdReader final : public io::Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override { ::close(fd_); }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      // A return of 0 is end of file; EINTR is retried.
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::FromErrno(errno, "read", path_);
    }
  }

 private:
  int fd_;
  std::string path_;
};

// The built-in rules compiled once for the process, with and without
// locating; every tarball's pool shares them.
const scanner::Pool& compiledRules(bool locate) {
  // Both statics are built on the first call, whichever flag it passes; local static
  // initialization is thread-safe in C++11.
  static const std::unique_ptr<scanner::Pool> located = scanner::NewPool(1, rules::BuiltinRules(), true);
  static const std::unique_ptr<scanner::Pool> plain = scanner::NewPool(1, rules::BuiltinRules(), false);
  return locate ? *located : *plain;
}

// The scan of the tarball's files held in memory, or nothing when it has
// to be unpacked on disk.
std::optional<Result<ScanResult>> scanInMemory(std::string_view tarball, const ScanOptions& options) {
  // The precise profile always takes the on-disk path.
  if (options.profile == Profile::kPrecise) return std::nullopt;
  std::optional<MemoryTree> tree = UnpackInMemory(tarball, options.deadline);
  if (!tree) return std::nullopt;
  const std::string dest(kMemoryDest);
  std::vector<scanner::Pool::Content> files;
  files.reserve(tree->files.size());
  size_t bytes = 0;
  for (const MemoryTree::File& f : tree->files) {
    // Each file is named under kMemoryDest, as if unpacked on disk there.
    files.push_back({dest + "/" + f.path, f.content});
    bytes += f.content.size();
  }
  // A thread costs more than matching a small package takes.
  const int64_t workers = std::clamp<int64_t>(static_cast<int64_t>(bytes / kBytesPerWorker), 1,
                                              scanner::Workers(options.workers));
  scanner::Pool pool(workers, compiledRules(options.findings));
  pool.SetDeadline(options.deadline);
  std::vector<scanner::Result> results = pool.RunContents(files);
  if (pool.Expired()) return Result<ScanResult>(Error("scan deadline exceeded"));
  return Result<ScanResult>(
      Conclude(tree->root.empty() ? dest : dest + "/" + tree->root, std::move(results)));
}

}  // namespace

// Returns dir/<entry> when dir holds exactly one entry and that entry is a real directory (lstat,
// so a link does not count); otherwise dir itself. An unreadable dir is returned unchanged.
std::string PackageRoot(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return dir;
  std::string only;
  int entries = 0;
  while (struct dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    ++entries;
    only = name;
  }
  ::closedir(d);
  if (entries != 1) return dir;
  const std::string root = dir + "/" + only;
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return dir;
  return root;
}

// failed must be non-null; it is written only when an error is returned.
Result<ScanResult> ScanTarballOnDisk(std::string_view tarball, const ScanOptions& options,
                                     TarballStep* failed) {
  // Removed with its content on every way out.
  Result<fs::TempDir> dir = fs::TempDir::Make(kTempPrefix);
  if (!dir) {
    *failed = TarballStep::kTempDir;
    return std::move(dir).take_error();
  }
  io::MemoryReader reader(tarball);
  ExtractOptions extract;
  extract.deadline = options.deadline;
  if (Result<std::vector<std::string>> files = ExtractTarball(reader, dir->path(), extract); !files) {
    *failed = TarballStep::kExtract;
    return std::move(files).take_error();
  }
  // The extracted file list is used only to detect failure; the scan walks the directory.
  Result<ScanResult> scan = ScanUnpacked(dir->path(), options);
  if (!scan) *failed = TarballStep::kScan;
  return scan;
}

Result<ScanResult> ScanTarball(std::string_view tarball, const ScanOptions& options, TarballStep* failed) {
  if (std::optional<Result<ScanResult>> scan = scanInMemory(tarball, options)) {
    // An error from the in-memory path, the deadline included, is counted as a scan failure.
    if (!*scan) *failed = TarballStep::kScan;
    return std::move(*scan);
  }
  return ScanTarballOnDisk(tarball, options, failed);
}

bool LooksLikeTarball(const std::string& path) {
  // The name test comes first and needs no open; otherwise the first two bytes are checked against
  // the gzip magic 1f 8b.
  if (endsWithNoCase(path, ".tgz") || endsWithNoCase(path, ".tar.gz")) return true;
  // O_NONBLOCK and O_NOCTTY keep a FIFO or terminal from blocking or becoming the controlling
  // terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

Result<ScanResult> ScanUnpacked(const std::string& dir, const ScanOptions& options) {
  // The precise profile reads the package from its manifest down.
  if (options.profile == Profile::kPrecise) return RunScan(PackageRoot(dir), options);
  // The walk starts at dir, as it always has, so the verdict is the same
  // whether or not the archive has a single top-level directory.
  scanner::Pool pool(options.workers, compiledRules(options.findings));
  pool.SetDeadline(options.deadline);
  std::vector<scanner::Result> results = pool.RunTree(dir);
  if (pool.Expired()) return Error("scan deadline exceeded");
  // Findings are concluded against the package root, though the walk covered all of dir.
  return Conclude(PackageRoot(dir), std::move(results));
}

Result<ScanResult> ScanTarballFile(const std::string& path, const ScanOptions& options) {
  const auto fail = [&](const Error& e) { return Error::Wrap("extract " + path, e); };
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(Error::FromErrno(errno, "open", path));
  // The reader owns fd from here, so every later return closes it.
  FdReader reader(fd, path);
  Result<fs::TempDir> dir = fs::TempDir::Make(kTempPrefix);
  if (!dir) return fail(dir.error());
  // Extracted with default options, so no deadline applies to extraction here.
  Result<std::vector<std::string>> files = ExtractTarball(reader, dir->path());
  if (!files) return fail(files.error());
  // dir is still alive here, so the directory is removed only after the scan returns.
  return ScanUnpacked(dir->path(), options);
}

}  // namespace quenlatch::proxy
