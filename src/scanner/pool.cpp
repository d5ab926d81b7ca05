#include "scanner/pool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "scanner/traversal.h"

namespace quenlatch::scanner {
namespace {

constexpr int64_t kDefaultWorkers = 4;

// A worker's reusable read buffer, as large as the largest file it reads.
class FileReader {
 public:
  FileReader() : buf_(new char[kMaxFileSize]) {}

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
      ssize_t n = ::read(fd, buf_.get() + have, size - have);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      if (n == 0) break;  // shrank meanwhile
      have += static_cast<size_t>(n);
    }
    return std::string_view(buf_.get(), have);
  }

  std::unique_ptr<char[]> buf_;
};

}  // namespace

Pool::Pool(int64_t workers, types::RuleList rules)
    : workers_(workers < 1 ? kDefaultWorkers : workers), matcher_(std::move(rules)) {}

std::unique_ptr<Pool> NewPool(int64_t workers, types::RuleList rules) {
  return std::make_unique<Pool>(workers, std::move(rules));
}

std::vector<Result> Pool::Run(const std::vector<std::string>& files) const {
  // The job queue: every job is known before any worker starts, so a shared
  // cursor over the list serves as the queue.
  std::atomic<size_t> next{0};
  const auto work = [&](std::vector<Result>& out) {
    FileReader reader;
    for (size_t i = next++; i < files.size(); i = next++) {
      std::optional<std::string_view> content = reader.Read(files[i]);
      if (!content) continue;
      std::vector<types::Signal> signals = matcher_.Match(*content);
      if (!signals.empty()) out.push_back({files[i], std::move(signals)});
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
