/*
 * Caches the parsed index file behind a mutex. The file is looked at again only once the recheck
 * interval has passed, and reread only when its inode, size or modification time has changed. The
 * constructor does the first read. Current may refresh before returning the shared index, and
 * LastError reports the last failure.
 */
#include "feed/live.h"

#include <sys/stat.h>

#include <cerrno>

namespace quenlatch::feed {

Live::Live(std::string path, std::chrono::milliseconds recheck) : path_(std::move(path)), recheck_(recheck) {
  std::lock_guard<std::mutex> lock(mu_);
  refreshLocked();
}

std::shared_ptr<const Index> Live::Current() {
  std::lock_guard<std::mutex> lock(mu_);
  if (std::chrono::steady_clock::now() - checked_ >= recheck_) refreshLocked();
  return index_;
}

Status Live::LastError() {
  std::lock_guard<std::mutex> lock(mu_);
  return error_;
}

void Live::refreshLocked() {
  checked_ = std::chrono::steady_clock::now();
  struct stat st {};
  if (::stat(path_.c_str(), &st) != 0) {
    if (errno == ENOENT) {
      index_.reset();
      error_ = Status::Ok();
    } else {
      error_ = Error::FromErrno(errno, "stat", path_);
    }
    // Clearing the stamp makes the next successful stat reload the file, even if it looks
    // unchanged.
    stamp_ = Stamp{};
    return;
  }
  const Stamp now{st.st_ino, st.st_size, st.st_mtim};
  if (now == stamp_) return;
  Result<Index> loaded = Load(path_);
  if (!loaded) {
    error_ = loaded.error();
    // The previous index stays in use after a failed load.
    return;  // the stamp stays old: the next look tries again
  }
  index_ = std::make_shared<const Index>(std::move(*loaded));
  stamp_ = now;
  error_ = Status::Ok();
}

}  // namespace quenlatch::feed
