#pragma once

#include <sys/types.h>

#include <chrono>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "feed/index.h"

namespace quenlatch::feed {

// The index file as a long-running proxy sees it: `feed update` run from
// cron while the proxy serves takes effect without a restart. The file is
// replaced whole by a rename, so a change shows in its inode, size or time.
class Live {
 public:
  explicit Live(std::string path, std::chrono::milliseconds recheck = std::chrono::seconds(1));

  // The index as last read, looking at the file again when the last look is
  // older than the recheck interval. A file that no longer reads keeps the
  // index in use; a file that was removed leaves none. Safe from any thread.
  std::shared_ptr<const Index> Current();

  // Why the last read failed (other than a missing file), for a warning.
  Status LastError();

 private:
  struct Stamp {
    ino_t inode = 0;
    off_t size = -1;
    timespec mtime{};
    bool operator==(const Stamp& o) const {
      return inode == o.inode && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
             mtime.tv_nsec == o.mtime.tv_nsec;
    }
  };
  void refreshLocked();

  const std::string path_;
  const std::chrono::milliseconds recheck_;
  std::mutex mu_;
  std::chrono::steady_clock::time_point checked_{};
  Stamp stamp_;
  std::shared_ptr<const Index> index_;
  Status error_ = Status::Ok();
};

}  // namespace quenlatch::feed
