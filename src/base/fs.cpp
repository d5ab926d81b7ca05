/*
 * Implements whole-file helpers on raw descriptors held by a small Fd owner that closes them on
 * every early return. ReadFile reads only regular files, WriteFile writes in place, ReplaceFile
 * writes a uniquely named sibling and renames it over the target, MkdirAll creates parents before
 * children, and RemoveAll walks depth-first so entries go before their directories.
 */
#include "base/fs.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "base/io.h"

namespace quenlatch::fs {
namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Result<std::string> ReadFile(const std::string& path) {
  // Without O_NONBLOCK, opening a FIFO that someone planted waits for a
  // writer forever.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Error::FromErrno(errno, "stat", path);
  // Checked on the opened descriptor, not the path, so what is checked is what is read.
  if (!S_ISREG(st.st_mode)) return Error("read " + path + ": not a regular file");
  std::string data;
  // The size only reserves memory; the loop reads until read returns 0, so a file that changes
  // size meanwhile is still read to its actual end.
  if (st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "read", path);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

Status WriteFile(const std::string& path, std::string_view data, mode_t mode) {
  Fd f{::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode)};
  if (f.fd < 0) return Error::FromErrno(errno, "open", path);
  if (!io::WriteAll(f.fd, data)) return Error::FromErrno(errno, "write", path);
  // Ownership is taken back from Fd before closing, so the destructor does not close twice and a
  // failing close can be reported.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno, "close", path);
  return Status::Ok();
}

Status ReplaceFile(const std::string& path, std::string_view data, mode_t mode) {
  // A fresh name beside the target; O_EXCL so that no other writer shares it.
  std::string tmp;
  Fd f;
  for (int attempt = 0; f.fd < 0; ++attempt) {
    uint64_t r = 0;
    // When getrandom fails or comes up short, the name still varies by pid and attempt; on EEXIST
    // a new name is tried, until attempt passes 100.
    if (::getrandom(&r, sizeof r, 0) != static_cast<ssize_t>(sizeof r))
      r ^= static_cast<uint64_t>(::getpid()) << 20 | static_cast<uint64_t>(attempt);
    char suffix[24];
    std::snprintf(suffix, sizeof suffix, ".tmp-%016llx", static_cast<unsigned long long>(r));
    tmp = path + suffix;
    f.fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (f.fd < 0 && (errno != EEXIST || attempt > 100)) return Error::FromErrno(errno, "open", path);
  }
  Status err = Status::Ok();
  if (!io::WriteAll(f.fd, data)) err = Error::FromErrno(errno, "write", path);
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0 && err.ok()) err = Error::FromErrno(errno, "close", path);
  // The rename runs only after the write and the close have succeeded, so path is never replaced
  // by a partial file; any failure unlinks the temporary.
  if (err.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) err = Error::FromErrno(errno, "rename", path);
  if (!err.ok()) ::unlink(tmp.c_str());
  return err;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  // Create the parent first, then this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(path.substr(0, slash), mode); !s.ok()) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Status::Ok();
    return Error::FromErrno(err, "mkdir", path);
  }
  return Status::Ok();
}

void RemoveAll(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);  // best effort: keep removing what can be removed
        return 0;
      },
      64, FTW_DEPTH | FTW_PHYS);
}

Result<TempDir> TempDir::Make(std::string_view prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/";
  pattern.append(prefix).append("XXXXXX");
  if (::mkdtemp(pattern.data()) == nullptr) return Error::FromErrno(errno, "mkdtemp", pattern);
  return TempDir(std::move(pattern));
}

}  // namespace quenlatch::fs
