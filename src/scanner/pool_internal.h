#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "base/batch_read.h"
#include "scanner/pool.h"

// Internals of the pool: where file contents are read into, and how
// workers are started.
namespace quenlatch::scanner::detail {

// The read buffers of every scan in the process, each one byte larger than
// the largest file read. The proxy and the API run one scan per request, each
// with its own workers; taking a buffer per file from this pool bounds the
// memory of all of them together, and their CPU work, to a few buffers per
// core instead of growing with the number of requests.
class BufferPool {
 public:
  static BufferPool& Get();

  std::unique_ptr<char[]> Take();
  void Give(std::unique_ptr<char[]> buf);

 private:
  explicit BufferPool(unsigned limit) : limit_(limit) {}

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::unique_ptr<char[]>> free_;
  unsigned made_ = 0;
  const unsigned limit_;
};

// Reads one file into a buffer of the pool. Only regular files of at most
// kMaxFileSize bytes are read; opening never blocks (a FIFO named x.js must
// not hang the scan).
class FileReader {
 public:
  explicit FileReader(char* buf) : buf_(buf) {}

  // The whole content of path, following a link to a regular file.
  std::optional<std::string_view> Read(const std::string& path);

  // The whole content of the entry name of the open directory dir, which
  // must itself be a regular file: a link is not followed.
  // With follow, a link to a regular file is read too.
  std::optional<std::string_view> ReadEntry(int dir, const char* name, bool follow);

  // The same for an entry the directory listed as a regular file, without
  // asking its size first: the buffer holds kMaxFileSize + 1 bytes.
  std::optional<std::string_view> ReadRegular(int dir, const char* name);

 private:
  std::optional<std::string_view> readOpen(int fd);

  char* buf_;
};

// A file a directory listed as regular, to be read in a batch.
struct BatchFile {
  int dir;
  const char* name;
};

// Reads the files (at most BatchReader::kMaxBatch) as ReadRegular does, in
// one batch of the reader, each into its part of buf (kMaxFileSize + 1
// bytes), and calls each(i, content) for every file read whole. A file
// that fills its part, or that the batch failed to read, is read again
// alone into the whole of buf once the others are done.
void ReadBatch(fs::BatchReader& reader, std::span<const BatchFile> files, char* buf,
               const std::function<void(size_t, std::string_view)>& each);

// Runs work on count workers, the calling thread being one of them, and
// gathers what they produced. Fewer workers run when threads run out.
template <class Out>
std::vector<Out> RunWorkers(size_t count, const std::function<void(std::vector<Out>&)>& work) {
  std::vector<std::vector<Out>> outs(count);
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

  std::vector<Out> results;
  for (auto& out : outs) {
    for (Out& r : out) results.push_back(std::move(r));
  }
  return results;
}

}  // namespace quenlatch::scanner::detail
