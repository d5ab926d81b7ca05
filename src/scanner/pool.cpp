#include "scanner/pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "scanner/traversal.h"

namespace quenlatch::scanner {
namespace {

constexpr int64_t kDefaultWorkers = 4;

// The read buffers of every scan in the process, each as large as the
// largest file read. The proxy and the API run one scan per request, each
// with its own workers; taking a buffer per file from this pool bounds the
// memory of all of them together, and their CPU work, to a few buffers per
// core instead of growing with the number of requests.
class BufferPool {
 public:
  static BufferPool& Get() {
    static BufferPool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
    return pool;
  }

  std::unique_ptr<char[]> Take() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !free_.empty() || made_ < limit_; });
    if (free_.empty()) {
      ++made_;
      return std::unique_ptr<char[]>(new char[kMaxFileSize]);
    }
    auto buf = std::move(free_.back());
    free_.pop_back();
    return buf;
  }

  void Give(std::unique_ptr<char[]> buf) {
    {
      std::lock_guard lock(mu_);
      free_.push_back(std::move(buf));
    }
    cv_.notify_one();
  }

 private:
  explicit BufferPool(unsigned limit) : limit_(limit) {}

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<char[]>> free_;
  unsigned made_ = 0;
  const unsigned limit_;
};

// Reads one file into a buffer of the pool.
class FileReader {
 public:
  explicit FileReader(char* buf) : buf_(buf) {}

  // The whole content of path, or nothing. Opening does not block (a FIFO
  // named x.js must not hang the scan) and only regular files are read,
  // whatever a link led to.
  std::optional<std::string_view> Read(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::optional<std::string_view> content = readOpen(fd);
    ::close(fd);
    return content;
  }

 private:
  std::optional<std::string_view> readOpen(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > kMaxFileSize) return std::nullopt;
    // Read what fstat promised; the content is the file as it was then.
    const size_t size = static_cast<size_t>(st.st_size);
    size_t have = 0;
    while (have < size) {
      ssize_t n = ::read(fd, buf_ + have, size - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;  // shrank meanwhile
      have += static_cast<size_t>(n);
    }
    return std::string_view(buf_, have);
  }

  char* buf_;
};

}  // namespace

Pool::Pool(int64_t workers, types::RuleList rules, bool locate)
    : workers_(workers < 1 ? kDefaultWorkers : workers),
      matcher_(rules),
      locator_(locate ? std::make_unique<rules::Locator>(rules) : nullptr) {}

std::unique_ptr<Pool> NewPool(int64_t workers, types::RuleList rules, bool locate) {
  return std::make_unique<Pool>(workers, std::move(rules), locate);
}

std::vector<Result> Pool::Run(const std::vector<std::string>& files) const {
  // The job queue: every job is known before any worker starts, so a shared
  // cursor over the list serves as the queue.
  std::atomic<size_t> next{0};
  const auto work = [&](std::vector<Result>& out) {
    BufferPool& buffers = BufferPool::Get();
    for (size_t i = next++; i < files.size(); i = next++) {
      std::unique_ptr<char[]> buf = buffers.Take();
      std::optional<std::string_view> content = FileReader(buf.get()).Read(files[i]);
      std::vector<types::Signal> signals;
      if (content) signals = matcher_.Match(*content);
      rules::Located located;
      if (locator_ && !signals.empty()) located = locator_->Locate(*content, signals);
      buffers.Give(std::move(buf));
      if (!signals.empty()) {
        out.push_back({files[i], std::move(signals), std::move(located.findings), located.omitted});
      }
    }
  };

  // More workers than files would only wait; start at most one per file.
  const size_t count = std::min<size_t>(static_cast<size_t>(workers_), files.size());
  std::vector<std::vector<Result>> outs(count);
  std::vector<std::thread> threads;
  threads.reserve(count);
  for (size_t w = 1; w < count; ++w) {
    try {
      threads.emplace_back(work, std::ref(outs[w]));
    } catch (const std::system_error&) {
      break;  // out of threads: the ones running share the rest of the work
    }
  }
  if (count > 0) work(outs[0]);  // the calling thread is a worker too
  for (std::thread& t : threads) t.join();

  std::vector<Result> results;
  for (auto& out : outs) {
    for (Result& r : out) results.push_back(std::move(r));
  }
  return results;
}

}  // namespace quenlatch::scanner
