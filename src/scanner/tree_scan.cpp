// The pool's walk that reads as it goes. Workers share one stack of jobs:
// directories to list and files to read. A file job holds its directory
// open, so the file is opened relative to it, without resolving the whole
// path again; the directory closes when its last file is done.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/path.h"
#include "scanner/pool.h"
#include "scanner/pool_internal.h"
#include "scanner/traversal.h"

namespace quenlatch::scanner {
namespace {

// While a worker runs, the reader whose next batch also closes the
// directories the worker is done with.
thread_local fs::BatchReader* closer = nullptr;

struct OpenDir {
  std::string path;
  int fd = -1;
  int depth = 0;
  ~OpenDir() {
    if (fd < 0) return;
    if (closer != nullptr) {
      closer->Close(fd);
    } else {
      ::close(fd);
    }
  }
};

// A directory this deep or deeper no longer stays open for its
// subdirectories, which are then opened by their whole path.
constexpr int kMaxHeldDepth = 32;

struct Job {
  // For a file: the directory it is in. For a directory: its parent, open
  // while subdirectories wait, or null.
  std::shared_ptr<OpenDir> dir;
  std::string name;    // for a directory: its whole path
  unsigned char type;  // DT_DIR, DT_REG, or another kind for a file
  size_t tree;         // which of the roots it is under
};

// A result and the root it came from.
struct TreeResult {
  size_t tree;
  Result result;
};

// A stack of jobs that ends when it is empty and no worker holds a job
// that could add more.
class JobStack {
 public:
  void Push(std::vector<Job>&& jobs) {
    if (jobs.empty()) return;
    {
      std::lock_guard lock(mu_);
      for (auto it = jobs.rbegin(); it != jobs.rend(); ++it) stack_.push_back(std::move(*it));
    }
    cv_.notify_all();
  }

  // The next job, or nothing when all is done. Every job taken must be
  // followed by Done.
  std::optional<Job> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !stack_.empty() || busy_ == 0; });
    if (stack_.empty()) return std::nullopt;
    Job job = std::move(stack_.back());
    stack_.pop_back();
    ++busy_;
    return job;
  }

  // The next job if one is waiting, without waiting for one.
  std::optional<Job> TryTake() {
    std::lock_guard lock(mu_);
    if (stack_.empty()) return std::nullopt;
    Job job = std::move(stack_.back());
    stack_.pop_back();
    ++busy_;
    return job;
  }

  void Done() {
    bool finished;
    {
      std::lock_guard lock(mu_);
      finished = --busy_ == 0 && stack_.empty();
    }
    if (finished) cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Job> stack_;
  size_t busy_ = 0;
};

// The jobs of one directory: its scannable files to read, then its
// subdirectories to list. Files come first, and a directory stays open for
// its subdirectories only near the top of the tree: open directories stay
// few however deep the tree. A subdirectory is opened relative to its open
// parent, without resolving the whole path again. A read error keeps what
// was listed before it.
std::vector<Job> listDir(const std::string& path, const OpenDir* parent, size_t tree, int& openError) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  auto dir = std::make_shared<OpenDir>();
  dir->path = path;
  if (parent != nullptr) {
    dir->depth = parent->depth + 1;
    dir->fd = ::openat(parent->fd, path.c_str() + path.rfind('/') + 1, kFlags);
  } else {
    dir->fd = ::open(path.c_str(), kFlags);
  }
  if (dir->fd < 0) {
    openError = errno;
    return {};
  }
  const std::shared_ptr<OpenDir> held = dir->depth < kMaxHeldDepth ? dir : nullptr;
  std::vector<Job> jobs, dirs;
  alignas(8) char buf[32768];
  for (;;) {
    const ssize_t n = ::getdents64(dir->fd, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* d = reinterpret_cast<const struct dirent64*>(buf + off);
      off += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = d->d_type;
      if (type == DT_UNKNOWN) {
        struct stat st {};
        if (::fstatat(dir->fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // vanished
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        if (!detail::IsSkipDir(name)) dirs.push_back({held, detail::JoinChild(path, name), DT_DIR, tree});
      } else if (detail::HasScanExt(name)) {
        jobs.push_back({dir, std::string(name), type, tree});
      }
    }
  }
  for (Job& d : dirs) jobs.push_back(std::move(d));
  return jobs;
}

// A file that is not regular (a link, most often) is judged by its own
// size, and what it leads to is read if that is a regular file.
std::optional<std::string_view> readFile(const Job& job, char* buf) {
  detail::FileReader reader(buf);
  if (job.type == DT_REG) return reader.ReadRegular(job.dir->fd, job.name.c_str());
  struct stat st {};
  if (::fstatat(job.dir->fd, job.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  if (st.st_size > kMaxFileSize) return std::nullopt;
  return reader.ReadEntry(job.dir->fd, job.name.c_str(), true);
}

// Directories this thread is done with close through the reader's batches
// while the object lives.
struct ClosesWith {
  explicit ClosesWith(fs::BatchReader* reader) { closer = reader; }
  ~ClosesWith() { closer = nullptr; }
  ClosesWith(const ClosesWith&) = delete;
  ClosesWith& operator=(const ClosesWith&) = delete;
};

// Puts results in the order of a walk that lists each directory's entries
// by name: byte order with '/' before every other byte. With '/' read as
// NUL, which no path holds, that is plain byte order of the keys.
void sortInWalkOrder(std::vector<Result>& results) {
  std::vector<std::pair<std::string, size_t>> keys;
  keys.reserve(results.size());
  for (size_t i = 0; i < results.size(); ++i) {
    std::string key = results[i].path;
    std::replace(key.begin(), key.end(), '/', '\0');
    keys.emplace_back(std::move(key), i);
  }
  std::sort(keys.begin(), keys.end());
  std::vector<Result> sorted;
  sorted.reserve(results.size());
  for (const auto& k : keys) sorted.push_back(std::move(results[k.second]));
  results = std::move(sorted);
}

// A worker's batch holds up to two descriptors per file (its directory, and
// a close deferred to the next batch) beside whatever else the process has
// open. Under a descriptor limit too low for that, files are read one at a
// time, which holds only the directories being listed.
bool roomForBatches(size_t workers) {
  constexpr rlim_t kForTheRest = 256;
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return false;
  return lim.rlim_cur == RLIM_INFINITY || lim.rlim_cur >= workers * 2 * fs::BatchReader::kMaxBatch + kForTheRest;
}

}  // namespace

std::vector<Result> Pool::RunTree(const std::string& root) const { return std::move(RunTrees({root})[0]); }

std::vector<std::vector<Result>> Pool::RunTrees(const std::vector<std::string>& roots) const {
  std::vector<std::vector<Result>> byTree(roots.size());
  JobStack jobs;
  std::vector<Job> rootJobs;
  for (size_t i = 0; i < roots.size(); ++i) {
    struct stat st {};
    if (::lstat(roots[i].c_str(), &st) != 0) continue;
    if (!S_ISDIR(st.st_mode)) {
      byTree[i] = Run(WalkWithLimit(roots[i], kMaxFileSize));
    } else if (!detail::IsSkipDir(path::Base(roots[i]))) {
      rootJobs.push_back({nullptr, roots[i], DT_DIR, i});
    }
  }
  if (rootJobs.empty()) return byTree;
  jobs.Push(std::move(rootJobs));

  // Each root is a report of its own, with a budget of its own.
  std::deque<rules::FindingBudget> budgets;
  for (size_t i = 0; i < roots.size(); ++i) budgets.emplace_back(rules_);
  const auto judgeFile = [&](const Job& job, std::string_view content, std::vector<TreeResult>& out) {
    std::string path = detail::JoinChild(job.dir->path, job.name);
    const rules::FileBudget fileBudget{budgets[job.tree], path};
    if (std::optional<Result> r = judge(content, &fileBudget)) {
      r->path = std::move(path);
      out.push_back({job.tree, std::move(*r)});
    }
  };
  const bool batches = roomForBatches(static_cast<size_t>(workers_));
  const auto work = [&](std::vector<TreeResult>& out) {
    detail::BufferPool& buffers = detail::BufferPool::Get();
    // Regular files wait here, while the worker lists directories and takes
    // more, until a batch is full or no job is left to take at once; their
    // directories stay open until then, at most one per file.
    std::unique_ptr<fs::BatchReader> reader = batches ? fs::BatchReader::Make() : nullptr;
    const ClosesWith closes(reader.get());
    std::vector<Job> batch;
    const auto flush = [&] {
      if (!pastDeadline()) {
        detail::BatchFile files[fs::BatchReader::kMaxBatch];
        for (size_t i = 0; i < batch.size(); ++i) files[i] = {batch[i].dir->fd, batch[i].name.c_str()};
        std::unique_ptr<char[]> buf = buffers.Take();
        detail::ReadBatch(*reader, {files, batch.size()}, buf.get(),
                          [&](size_t i, std::string_view content) { judgeFile(batch[i], content, out); });
        buffers.Give(std::move(buf));
      }
      batch.clear();
    };
    for (;;) {
      std::optional<Job> job = batch.empty() ? jobs.Take() : jobs.TryTake();
      if (!job) {
        if (batch.empty()) break;
        flush();
        continue;
      }
      if (pastDeadline()) {
        // What is left is only taken off the stack.
      } else if (job->type == DT_DIR) {
        int openError = 0;
        std::vector<Job> listed = listDir(job->name, job->dir.get(), job->tree, openError);
        if ((openError == EMFILE || openError == ENFILE) && reader) {
          // Out of descriptors: give back those the batch and its closes
          // hold, and try once more.
          flush();
          reader->Flush();
          listed = listDir(job->name, job->dir.get(), job->tree, openError);
        }
        jobs.Push(std::move(listed));
      } else if (reader && job->type == DT_REG) {
        batch.push_back(std::move(*job));
      } else {
        std::unique_ptr<char[]> buf = buffers.Take();
        if (auto content = readFile(*job, buf.get())) judgeFile(*job, *content, out);
        buffers.Give(std::move(buf));
      }
      job.reset();  // closes a directory whose last file this was
      jobs.Done();
      if (batch.size() == fs::BatchReader::kMaxBatch) flush();
    }
  };
  for (TreeResult& r : detail::RunWorkers<TreeResult>(static_cast<size_t>(workers_), work)) {
    byTree[r.tree].push_back(std::move(r.result));
  }
  // Workers finish files in any order; put the results in the walk's order
  // so that the same tree always gives the same report.
  for (std::vector<Result>& results : byTree) sortInWalkOrder(results);
  return byTree;
}

}  // namespace quenlatch::scanner
