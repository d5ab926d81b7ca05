/*
 * Scans npm package tarballs with the engine. ScanTarball lets the engine judge the bytes in
 * memory first; when it declines, ScanTarballOnDisk extracts into a temporary directory and passes
 * it to ScanUnpacked. The failed out-parameter names the step that went wrong. ScanTarballFile
 * extracts a file on disk through FdReader. PackageRoot and LooksLikeTarball are helpers for
 * callers.
 */
#include "engine/archive_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "archive/extract.h"
#include "base/fs.h"
#include "base/io.h"

namespace quenlatch::engine {
namespace {

// Only ASCII letters in s are lowered; the suffix must already be lowercase.
bool endsWithNoCase(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  for (size_t i = 0; i < suffix.size(); ++i) {
    char c = s[s.size() - suffix.size() + i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != suffix[i]) return false;
  }
  return true;
}

// Owns the descriptor and closes it when destroyed. Copying is deleted so the descriptor is closed
// once.
class FdReader final : public io::Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~FdReader() override { ::close(fd_); }
  FdReader(const FdReader&) = delete;
  FdReader& operator=(const FdReader&) = delete;

  Result<size_t> Read(char* buf, size_t n) override {
    // Reads interrupted by a signal are retried; 0 means end of file.
    for (;;) {
      ssize_t got = ::read(fd_, buf, n);
      if (got >= 0) return static_cast<size_t>(got);
      if (errno != EINTR) return Error::FromErrno(errno, "read", path_);
    }
  }

 private:
  int fd_;
  std::string path_;
};

}  // namespace

// When dir holds exactly one entry and that entry is a directory, returns that entry's path: a dir
// holding only package/ gives dir/package. lstat does not follow symlinks, so a single symlink is
// not followed. An unreadable dir, or one with zero or several entries, gives dir itself.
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

Result<ScanResult> ScanTarballOnDisk(std::string_view tarball, const ScanOptions& options,
                                     TarballStep* failed) {
  // Removed with its content on every way out.
  Result<fs::TempDir> dir = fs::TempDir::Make(archive::kTempPrefix);
  if (!dir) {
    *failed = TarballStep::kTempDir;
    return std::move(dir).take_error();
  }
  io::MemoryReader reader(tarball);
  archive::ExtractOptions extract;
  extract.deadline = options.deadline;
  // The clock starts after the temporary directory exists, so unpackSeconds covers only the
  // extraction.
  const auto start = std::chrono::steady_clock::now();
  if (Result<std::vector<std::string>> files = archive::ExtractTarball(reader, dir->path(), extract);
      !files) {
    *failed = TarballStep::kExtract;
    return std::move(files).take_error();
  }
  if (options.unpackSeconds != nullptr)
    *options.unpackSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  Result<ScanResult> scan = ScanUnpacked(dir->path(), options);
  // failed is written only on an error path, so callers must pass a non-null pointer; on success
  // it is left untouched.
  if (!scan) *failed = TarballStep::kScan;
  return scan;
}

Result<ScanResult> ScanTarball(std::string_view tarball, const ScanOptions& options, TarballStep* failed) {
  // nullopt means the engine declines to judge in memory, and the tarball goes to disk.
  if (std::optional<Result<ScanResult>> scan = options.engine->JudgeInMemory(tarball, options)) {
    if (!*scan) *failed = TarballStep::kScan;
    return std::move(*scan);
  }
  return ScanTarballOnDisk(tarball, options, failed);
}

bool LooksLikeTarball(const std::string& path) {
  if (endsWithNoCase(path, ".tgz") || endsWithNoCase(path, ".tar.gz")) return true;
  // O_NONBLOCK keeps the open from waiting on a FIFO. A .tgz or .tar.gz name is accepted without
  // reading; otherwise the first two bytes must be the gzip magic 1f 8b.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  const ssize_t n = ::read(fd, magic, sizeof magic);
  ::close(fd);
  return n == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
}

Result<ScanResult> ScanUnpacked(const std::string& dir, const ScanOptions& options) {
  return options.engine->JudgeUnpacked(dir, options);
}

Result<ScanResult> ScanTarballFile(const std::string& path, const ScanOptions& options) {
  const auto fail = [&](const Error& e) { return Error::Wrap("extract " + path, e); };
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return fail(Error::FromErrno(errno, "open", path));
  FdReader reader(fd, path);
  // If the temporary directory cannot be made, returning destroys the reader, which closes the
  // descriptor.
  Result<fs::TempDir> dir = fs::TempDir::Make(archive::kTempPrefix);
  if (!dir) return fail(dir.error());
  // Extracts with default options, so no deadline applies here, unlike ScanTarballOnDisk.
  Result<std::vector<std::string>> files = archive::ExtractTarball(reader, dir->path());
  if (!files) return fail(files.error());
  return ScanUnpacked(dir->path(), options);
}

}  // namespace quenlatch::engine
