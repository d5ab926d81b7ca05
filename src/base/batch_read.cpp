#include "base/batch_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>

#ifdef QUENLATCH_HAVE_URING
#include <liburing.h>
#endif

namespace quenlatch::fs {
namespace {

// -1 until first asked: then whether the environment allows batch reads.
std::atomic<int> enabled{-1};
// Set once the kernel has refused io_uring or a feature it needs: later
// scans go straight to plain reads instead of asking again.
std::atomic<bool> refused{false};

}  // namespace

bool BatchReadsEnabled() {
  int e = enabled.load();
  if (e < 0) {
    const char* off = std::getenv("QUENLATCH_NO_URING");
    e = off == nullptr || *off == '\0' ? 1 : 0;
    int expected = -1;
    if (!enabled.compare_exchange_strong(expected, e)) e = expected;
  }
  return e == 1;
}

void SetBatchReads(bool on) { enabled = on ? 1 : 0; }

#ifdef QUENLATCH_HAVE_URING

struct BatchReader::Ring {
  io_uring ring{};
  bool up = false;
  bool dead = false;
  int closes[kMaxCloses];
  size_t nCloses = 0;
  ~Ring() {
    if (up) io_uring_queue_exit(&ring);
  }
};

namespace {

// Per file: the open, the read and the close, told apart in user_data; a
// queued close of a plain descriptor has a tag of its own.
enum Op : uint64_t { kOpen = 0, kRead = 1, kClose = 2, kOps = 3 };
constexpr uint64_t kCloseFd = ~uint64_t{0};

// The ring's set-up, newest kernels first: one submitting thread whose
// completions run when it waits (6.1), then the plainer form (5.19, which
// the sparse descriptor table needs anyway). SUBMIT_ALL: a request that
// fails as it is submitted does not keep the rest of the batch back.
int setUp(io_uring& ring) {
  constexpr unsigned kEntries = BatchReader::kMaxBatch * kOps + BatchReader::kMaxCloses;
  const unsigned tries[] = {
      IORING_SETUP_SUBMIT_ALL | IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
      IORING_SETUP_SUBMIT_ALL,
  };
  int r = -EINVAL;
  for (unsigned flags : tries) {
    r = io_uring_queue_init(kEntries, &ring, flags);
    if (r != -EINVAL) break;
  }
  if (r < 0) return r;
  r = io_uring_register_files_sparse(&ring, BatchReader::kMaxBatch);
  if (r < 0) io_uring_queue_exit(&ring);
  return r;
}

}  // namespace

BatchReader::BatchReader(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}

BatchReader::~BatchReader() { Flush(); }

std::unique_ptr<BatchReader> BatchReader::Make() {
  if (!BatchReadsEnabled() || refused) return nullptr;
  auto ring = std::make_unique<Ring>();
  if (int r = setUp(ring->ring); r < 0) {
    // Out of memory or locked memory may pass; a refusal stays.
    if (r != -ENOMEM && r != -EAGAIN && r != -EMFILE && r != -ENFILE) refused = true;
    return nullptr;
  }
  ring->up = true;
  return std::unique_ptr<BatchReader>(new BatchReader(std::move(ring)));
}

void BatchReader::Flush() {
  if (ring_->nCloses > 0) submit(0, nullptr, {});
}

void BatchReader::Close(int fd) {
  if (ring_->dead) {
    ::close(fd);
    return;
  }
  if (ring_->nCloses == kMaxCloses) submit(0, nullptr, {});
  ring_->closes[ring_->nCloses++] = fd;
}

void BatchReader::ReadAll(std::span<const Request> reqs, int flags, std::span<ssize_t> results) {
  const size_t n = std::min({reqs.size(), results.size(), kMaxBatch});
  for (size_t i = 0; i < n; ++i) results[i] = -ECANCELED;
  if (ring_->dead || n == 0) return;
  io_uring& ring = ring_->ring;
  // Direct descriptors take no O_CLOEXEC: they are never in the table.
  flags &= ~O_CLOEXEC;
  for (size_t i = 0; i < n; ++i) {
    const auto slot = static_cast<unsigned>(i);
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_openat_direct(sqe, reqs[i].dir, reqs[i].name, flags, 0, slot);
    sqe->flags |= IOSQE_IO_LINK;  // a failed open cancels the rest
    io_uring_sqe_set_data64(sqe, i * kOps + kOpen);
    sqe = io_uring_get_sqe(&ring);
    io_uring_prep_read(sqe, static_cast<int>(slot), reqs[i].buf, static_cast<unsigned>(reqs[i].cap), 0);
    // A short read, the usual case, would break a plain link: the close
    // must run all the same.
    sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
    io_uring_sqe_set_data64(sqe, i * kOps + kRead);
    sqe = io_uring_get_sqe(&ring);
    io_uring_prep_close_direct(sqe, slot);
    io_uring_sqe_set_data64(sqe, i * kOps + kClose);
  }
  ssize_t openErr[kMaxBatch] = {};
  submit(static_cast<unsigned>(n * kOps), openErr, results);
  for (size_t i = 0; i < n; ++i) {
    if (openErr[i] < 0) results[i] = openErr[i];
  }
}

void BatchReader::submit(unsigned n, ssize_t* openErr, std::span<ssize_t> results) {
  io_uring& ring = ring_->ring;
  for (size_t i = 0; i < ring_->nCloses; ++i) {
    io_uring_sqe* sqe = io_uring_get_sqe(&ring);
    io_uring_prep_close(sqe, ring_->closes[i]);
    io_uring_sqe_set_data64(sqe, kCloseFd);
  }
  const size_t closes = ring_->nCloses;
  const auto want = static_cast<unsigned>(n + closes);
  ring_->nCloses = 0;
  int submitted;
  do {
    submitted = io_uring_submit_and_wait(&ring, want);
  } while (submitted == -EINTR);
  if (submitted < 0) {
    ring_->dead = true;
    for (size_t i = 0; i < closes; ++i) ::close(ring_->closes[i]);
    return;
  }
  // Every submitted request is waited for: none may write into a buffer
  // after this returns.
  for (int got = 0; got < submitted;) {
    io_uring_cqe* cqe = nullptr;
    const int r = io_uring_wait_cqe(&ring, &cqe);
    if (r == -EINTR || r == -EAGAIN || r == -EBUSY) continue;
    if (r < 0) {
      ring_->dead = true;
      break;
    }
    const uint64_t data = io_uring_cqe_get_data64(cqe);
    if (data != kCloseFd) {
      const size_t i = data / kOps;
      if (data % kOps == kOpen && cqe->res < 0) openErr[i] = cqe->res;
      if (data % kOps == kRead) results[i] = cqe->res;
    }
    io_uring_cqe_seen(&ring, cqe);
    ++got;
  }
  if (static_cast<unsigned>(submitted) < want) ring_->dead = true;
}

#else  // built without liburing: every caller takes the plain path

struct BatchReader::Ring {};
BatchReader::BatchReader(std::unique_ptr<Ring> ring) : ring_(std::move(ring)) {}
BatchReader::~BatchReader() = default;
std::unique_ptr<BatchReader> BatchReader::Make() { return nullptr; }
void BatchReader::Flush() {
  if (ring_->nCloses > 0) submit(0, nullptr, {});
}

void BatchReader::Close(int fd) { ::close(fd); }
void BatchReader::Flush() {}
void BatchReader::submit(unsigned, ssize_t*, std::span<ssize_t>) {}
void BatchReader::ReadAll(std::span<const Request>, int, std::span<ssize_t> results) {
  for (ssize_t& r : results) r = -ECANCELED;
}

#endif

}  // namespace quenlatch::fs
