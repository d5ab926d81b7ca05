#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <span>

// Reading many small files with few system calls.
namespace quenlatch::fs {

// Opens and reads a batch of files through one io_uring submission: per
// file an open relative to a directory descriptor, a read from its start
// and a close, linked, on descriptors the ring holds (none enters the
// process's descriptor table, so a batch never holds more than kMaxBatch).
// One reader belongs to one thread.
class BatchReader {
 public:
  static constexpr size_t kMaxBatch = 16;

  struct Request {
    int dir;           // the directory the name is relative to
    const char* name;  // must stay valid until ReadAll returns
    char* buf;
    size_t cap;
  };

  // A reader, or null when io_uring is not built in, the kernel refuses it
  // (ENOSYS, EPERM under seccomp or kernel.io_uring_disabled) or lacks
  // what it needs, or batch reads are turned off (see SetBatchReads).
  static std::unique_ptr<BatchReader> Make();
  ~BatchReader();

  // Opens each name with flags (O_CLOEXEC is implied) and reads up to cap
  // bytes from its start into buf. results[i] gets the bytes read, cap
  // when the file may hold more, or -errno. At most kMaxBatch requests.
  // Once the ring fails as a whole, every later result is -ECANCELED.
  void ReadAll(std::span<const Request> reqs, int flags, std::span<ssize_t> results);

  // Closes the descriptor with the next batch, or at once when kMaxCloses
  // wait already; at the latest when the reader goes or Flush is called.
  void Close(int fd);
  void Flush();
  static constexpr size_t kMaxCloses = 16;

 private:
  struct Ring;
  explicit BatchReader(std::unique_ptr<Ring> ring);
  // Submits what is queued, n requests besides the closes, and waits for
  // all of them; gives the completions of the n to seen.
  void submit(unsigned n, ssize_t* openErr, std::span<ssize_t> results);
  std::unique_ptr<Ring> ring_;
};

// Whether Make may use io_uring: off when the environment variable
// QUENLATCH_NO_URING is set (read once), or when turned off here (tests).
bool BatchReadsEnabled();
void SetBatchReads(bool enabled);

}  // namespace quenlatch::fs
