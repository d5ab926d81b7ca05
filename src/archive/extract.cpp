#include "archive/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "archive/gzip.h"
#include "archive/tar.h"
#include "base/fs.h"
#include "base/path.h"

namespace quenlatch::archive {
namespace {

bool isSymlink(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// Whether any existing component strictly between dest and target is a
// symbolic link: writing below it would write wherever it points.
bool throughSymlink(const std::string& dest, const std::string& target) {
  std::optional<std::string> rel = path::Rel(dest, target);
  if (!rel || *rel == ".") return false;
  std::string p = dest;
  size_t start = 0;
  for (size_t slash = rel->find('/'); slash != std::string::npos; slash = rel->find('/', start)) {
    p = path::Join(p, rel->substr(start, slash - start));
    start = slash + 1;
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) return false;  // nothing exists below a missing component
    if (S_ISLNK(st.st_mode)) return true;
  }
  return false;
}

Error wrapped(const std::string& what, const Error& cause) {
  return Error::WrapAs(what + ": " + cause.message(), cause);
}

// Copies exactly size bytes of the entry into the file, in bounded chunks.
Status copyData(archive::TarReader& tar, int fd, int64_t size, const std::string& target) {
  char buf[64 * 1024];
  int64_t left = size;
  while (left > 0) {
    Result<size_t> n = tar.Read(buf, static_cast<size_t>(std::min<int64_t>(left, sizeof buf)));
    if (!n) return n.error();
    if (*n == 0) return io::UnexpectedEOF();
    if (!io::WriteAll(fd, std::string_view(buf, *n))) return Error::FromErrno(errno, "write", target);
    left -= static_cast<int64_t>(*n);
  }
  return Status::Ok();
}

// The path a link leads to on disk, all links followed; nothing when it
// leads nowhere.
std::optional<std::string> resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

class Extractor {
 public:
  Extractor(archive::TarReader& tar, std::string dest, const ExtractOptions& options)
      : tar_(tar), dest_(std::move(dest)), options_(options) {}

  Status Entry(const archive::TarHeader& h) {
    const std::string target = path::Join(dest_, path::Clean(h.name));
    if (!IsSubPath(dest_, target) || RelDepth(dest_, target) > kMaxExtractDepth) return Status::Ok();
    if (throughSymlink(dest_, target)) return Status::Ok();
    switch (h.type) {
      case '0':
        return file(h, target);
      case '2':
        return symlink(h, target);
      case '5':
        if (auto err = fs::MkdirAll(target, 0755); !err.ok()) return wrapped("mkdir " + target, err.error());
        return Status::Ok();
      default:
        return Status::Ok();  // hard links, devices, FIFOs and the like
    }
  }

  // Each link's text passed a lexical check when it was made, but a chain
  // of links ("a -> .", "b -> a/..") can still lead out: follow each one on
  // disk now that all are made, and remove those that leave dest.
  void RemoveEscapingLinks() {
    const std::optional<std::string> root = resolved(dest_);
    if (!root) return;
    for (const std::string& link : links_) {
      std::optional<std::string> to = resolved(link);
      if (to && !IsSubPath(*root, *to)) ::unlink(link.c_str());
      if (!to && errno == ELOOP) ::unlink(link.c_str());
    }
  }

  std::vector<std::string> written;

 private:
  Status file(const archive::TarHeader& h, const std::string& target) {
    if (h.size > kMaxExtractFile || h.size > kMaxExtractTotal - total_) return Status::Ok();
    if (isSymlink(target)) return Status::Ok();
    if (auto err = fs::MkdirAll(path::Dir(target), 0755); !err.ok()) return wrapped("mkdir parent " + target, err.error());
    // Never setuid, setgid or sticky; always readable by us, or the scan
    // would silently skip the file.
    const mode_t mode = static_cast<mode_t>(h.mode & 0777) | 0600;
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return wrapped("create " + target, Error::FromErrno(errno, "open", target));
    Status err = copyData(tar_, fd, h.size, target);
    ::close(fd);
    if (!err.ok()) return wrapped("write " + target, err.error());
    written.push_back(target);
    total_ += h.size;
    if (options_.onTotal) options_.onTotal(total_);
    return Status::Ok();
  }

  Status symlink(const archive::TarHeader& h, const std::string& target) {
    const std::string& text = h.linkname;
    if (path::IsAbs(text) || !IsSubPath(dest_, path::Join(path::Dir(target), text))) return Status::Ok();
    if (auto err = fs::MkdirAll(path::Dir(target), 0755); !err.ok())
      return wrapped("mkdir parent for symlink " + target, err.error());
    if (::symlink(text.c_str(), target.c_str()) != 0) {
      return wrapped("symlink " + target + " -> " + text, Error::FromErrno(errno, "symlink", target));
    }
    links_.push_back(target);
    return Status::Ok();
  }

  archive::TarReader& tar_;
  std::string dest_;
  const ExtractOptions& options_;
  int64_t total_ = 0;
  std::vector<std::string> links_;
};

}  // namespace

bool IsSubPath(const std::string& base, const std::string& target) {
  std::optional<std::string> rel = path::Rel(base, target);
  if (!rel) return false;
  if (*rel == ".") return true;
  if (rel->rfind("..", 0) == 0) return false;
  return !path::IsAbs(*rel);
}

int RelDepth(const std::string& base, const std::string& target) {
  std::optional<std::string> rel = path::Rel(base, target);
  if (!rel) return -1;
  const std::string clean = path::Clean(*rel);
  if (clean == ".") return 0;
  if (clean == ".." || clean.rfind("../", 0) == 0) return -1;
  return static_cast<int>(std::count(clean.begin(), clean.end(), '/')) + 1;
}

Result<std::vector<std::string>> ExtractTarball(io::Reader& in, const std::string& dest) {
  return ExtractTarball(in, dest, ExtractOptions{});
}

Result<std::vector<std::string>> ExtractTarball(io::Reader& in, const std::string& dest,
                                                const ExtractOptions& options) {
  Result<std::unique_ptr<archive::GzipReader>> gz = archive::GzipReader::Open(in);
  if (!gz) return Error::Wrap("gzip", gz.error());
  DeadlineReader timed(**gz, options.deadline);
  archive::TarReader tar(timed);
  Extractor x(tar, dest, options);
  // What was made before an error stays, so the links are checked on every
  // way out.
  struct LinkCheck {
    Extractor& x;
    ~LinkCheck() { x.RemoveEscapingLinks(); }
  } check{x};
  for (;;) {
    Result<std::optional<archive::TarHeader>> h = tar.Next();
    if (!h) return Error::Wrap("tar", h.error());
    if (!h->has_value()) return std::move(x.written);
    if (auto err = x.Entry(**h); !err.ok()) return err.error();
  }
}

}  // namespace quenlatch::archive
