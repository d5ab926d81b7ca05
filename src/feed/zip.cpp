/*
 * Walks every file entry of a zip archive on disk and hands each entry's name and content to a
 * callback. Mapped maps the file read-only. ForEachEntry wraps that memory in a libzip buffer
 * source, opens the archive from it, then stats each entry and reads it through readEntry. The
 * mapping must outlive the archive handle, and the order in which ForEachEntry declares its
 * objects ensures that.
 */
#include "feed/zip.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>
#include <string>

namespace quenlatch::feed {
namespace {

struct ArchiveCloser {
  // zip_discard closes the archive without writing anything back to it.
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Error zipError(std::string_view what, zip_error_t* err) {
  return Error("zip: " + std::string(what) + ": " + zip_error_strerror(err));
}

// The error of a failed open, which our own error record holds.
Error openError(zip_error_t* err) {
  Error e = zipError("open", err);
  // The message is copied into the Error before zip_error_fini releases the error record.
  zip_error_fini(err);
  return e;
}

// The entry's content, read up to one byte past the limit so that a size
// the directory understates is still caught.
Result<std::string> readEntry(zip_t* z, zip_uint64_t i, zip_uint64_t size) {
  std::unique_ptr<zip_file_t, FileCloser> f(zip_fopen_index(z, i, 0));
  if (!f) return zipError("open entry", zip_get_error(z));
  std::string data(static_cast<size_t>(size) + 1, '\0');
  size_t got = 0;
  while (got < data.size()) {
    const zip_int64_t n = zip_fread(f.get(), data.data() + got, data.size() - got);
    if (n < 0) return Error("zip: read entry: " + std::string(zip_file_strerror(f.get())));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Getting all size + 1 bytes is the case caught here; a shorter read is accepted and trimmed by
  // the resize.
  if (got > size) return Error("zip: entry longer than its directory record");
  data.resize(got);
  return data;
}

// The archive mapped into memory: libzip then reads entries with no system
// call each (a file source seeks and reads for every one of OSV's many
// thousand entries), and the pages stay the kernel's file cache.
class Mapped {
 public:
  Mapped() = default;
  // Not copyable: each object owns one mapping, which the destructor unmaps once.
  Mapped(const Mapped&) = delete;
  Mapped& operator=(const Mapped&) = delete;
  ~Mapped() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }

  Status Open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Error::FromErrno(errno, "open", path);
    struct stat st {};
    Status err;
    if (::fstat(fd, &st) != 0) {
      err = Error::FromErrno(errno, "stat", path);
    } else if (!S_ISREG(st.st_mode)) {
      err = Error("open " + path + ": not a regular file");
    } else if (st.st_size > 0) {
      void* p = ::mmap(nullptr, static_cast<size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
      if (p == MAP_FAILED) {
        err = Error::FromErrno(errno, "mmap", path);
      } else {
        data_ = p;
        size_ = static_cast<size_t>(st.st_size);
      }
    }
    ::close(fd);
    // The descriptor can be closed before returning because a mapping stays valid after its file
    // is closed.
    return err;
  }
  // An empty file still hands the buffer source a non-null pointer, with a size of 0.
  const void* data() const { return data_ != nullptr ? data_ : ""; }
  size_t size() const { return size_; }

 private:
  void* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace

Status ForEachEntry(const std::string& path,
                    const std::function<Status(std::string_view name, std::string_view content)>& onEntry) {
  // file is declared before z, so z is destroyed first and libzip never reads unmapped memory. The
  // buffer source is created with freep 0, so libzip does not free the mapping.
  Mapped file;
  if (Status err = file.Open(path); !err.ok()) return err;
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* src = zip_source_buffer_create(file.data(), file.size(), 0, &err);
  if (src == nullptr) return openError(&err);
  std::unique_ptr<zip_t, ArchiveCloser> z(zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err));
  if (!z) {
    // After a failed open the source still belongs to the caller and must be freed here; once the
    // archive is open, it owns the source.
    zip_source_free(src);
    return openError(&err);
  }
  zip_error_fini(&err);
  const zip_int64_t n = zip_get_num_entries(z.get(), 0);
  // A negative entry count runs no iterations.
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(z.get(), static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      return zipError("stat entry", zip_get_error(z.get()));
    }
    const std::string_view name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    // An entry with no name, with a name ending in '/', or with no known size is skipped without
    // error, and so is one larger than kMaxEntryBytes.
    if (name.empty() || name.back() == '/' || !(st.valid & ZIP_STAT_SIZE)) continue;
    if (st.size > static_cast<zip_uint64_t>(kMaxEntryBytes)) continue;
    Result<std::string> data = readEntry(z.get(), static_cast<zip_uint64_t>(i), st.size);
    if (!data) return Error::Wrap(std::string(name), data.error());
    // A read failure is prefixed with the entry's name. An error from onEntry is returned
    // unchanged and stops the walk.
    if (Status e = onEntry(name, *data); !e.ok()) return e;
  }
  return Status::Ok();
}

}  // namespace quenlatch::feed
