/*
 * Decides how to scan a named path and refuses what cannot be scanned. lstat sees a link itself
 * and stat its target. Directories are opened to prove they are readable, and tarballs go to the
 * tarball scan. Other regular files must yield something from the walk and open for reading.
 */
#include "cli/scan_target.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "engine/archive_scan.h"
#include "scanner/traversal.h"

namespace quenlatch::cli {
namespace {

Error refused(const std::string& path, const std::string& why) { return Error("scan " + path + ": " + why); }

Status checkDir(const std::string& path) {
  DIR* d = ::opendir(path.c_str());
  if (d == nullptr) return Error::FromErrno(errno, "scan", path);
  ::closedir(d);
  return Status::Ok();
}

Status checkFile(const std::string& path, const struct stat& st) {
  if (scanner::Walk(path).empty()) {
    // A file the walk skips because of its size gets its own message rather than the generic one.
    if (st.st_size > scanner::kMaxFileSize) return refused(path, "larger than 1 MiB, not scanned");
    return refused(path, "not a scannable file or tarball");
  }
  // Opened only to prove it is readable, then closed at once; O_NONBLOCK and O_NOCTTY keep the
  // open from waiting or taking a terminal.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Error::FromErrno(errno, "scan", path);
  ::close(fd);
  return Status::Ok();
}

}  // namespace

Result<engine::ScanResult> ScanTarget(const std::string& path, const engine::ScanOptions& options) {
  struct stat lst {};
  if (::lstat(path.c_str(), &lst) != 0) return Error::FromErrno(errno, "scan", path);
  // st stays the link's own stat unless the path is a link, when it becomes the target's.
  struct stat st = lst;
  if (S_ISLNK(lst.st_mode) && ::stat(path.c_str(), &st) != 0) return Error::FromErrno(errno, "scan", path);
  if (S_ISDIR(st.st_mode)) {
    // The walk never follows links, not even at its root.
    if (S_ISLNK(lst.st_mode))
      return refused(path, "a link to a directory is not followed; name the directory");
    if (auto err = checkDir(path); !err.ok()) return err.error();
    return engine::RunScan(path, options);
  }
  // FIFOs, sockets and devices are refused here.
  if (!S_ISREG(st.st_mode)) return refused(path, "not a scannable file or tarball");
  // The tarball test runs before checkFile, so an archive is not judged by the walk's file rules.
  if (engine::LooksLikeTarball(path)) return engine::ScanTarballFile(path, options);
  if (auto err = checkFile(path, st); !err.ok()) return err.error();
  return engine::RunScan(path, options);
}

}  // namespace quenlatch::cli
