#include "base/fs.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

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
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return Error::FromErrno(errno, "open", path);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Error::FromErrno(errno, "stat", path);
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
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
  while (!data.empty()) {
    ssize_t n = ::write(f.fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromErrno(errno, "write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return Error::FromErrno(errno, "close", path);
  return std::nullopt;
}

Status MkdirAll(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::FromErrno(ENOTDIR, "mkdir", path);
  }
  // Create the parent first, then this element.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (Status s = MkdirAll(path.substr(0, slash), mode)) return s;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    int err = errno;
    // Another process may have made it meanwhile.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return std::nullopt;
    return Error::FromErrno(err, "mkdir", path);
  }
  return std::nullopt;
}

void RemoveAll(const std::string& path) {
  ::nftw(
      path.c_str(),
      [](const char* p, const struct stat*, int, struct FTW*) {
        ::remove(p);  // best effort: keep removing what can be removed
        return 0;
      },
      64,
      FTW_DEPTH | FTW_PHYS);
}

}  // namespace quenlatch::fs
