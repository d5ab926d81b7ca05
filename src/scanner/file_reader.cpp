/*
 * Reads file contents into buffers of kMaxFileSize + 1 bytes drawn from one process-wide
 * BufferPool. Take blocks until a buffer is free or fewer than the limit exist, and Give returns
 * one and wakes a waiter. FileReader opens a file without blocking and either checks fstat before
 * reading or reads until a short read. ReadBatch splits one buffer among a batch and rereads
 * overflowed or failed files alone. Returned views point into the buffer and last only until it is
 * reused.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <thread>

#include "scanner/pool_internal.h"
#include "scanner/traversal.h"

namespace quenlatch::scanner::detail {
namespace {

// O_NONBLOCK keeps opening a FIFO from waiting for a writer, and O_CLOEXEC keeps descriptors out
// of child processes.
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;

}  // namespace

BufferPool& BufferPool::Get() {
  // The limit is twice the hardware threads, at least 4: 8 threads give 16 buffers, and an unknown
  // count (0) gives 4.
  static BufferPool pool(std::max(4u, 2 * std::thread::hardware_concurrency()));
  return pool;
}

std::unique_ptr<char[]> BufferPool::Take() {
  std::unique_lock lock(mu_);
  // Buffers are allocated lazily, so made_ counts allocations and never exceeds limit_.
  cv_.wait(lock, [&] { return !free_.empty() || made_ < limit_; });
  if (free_.empty()) {
    ++made_;
    return std::unique_ptr<char[]>(new char[kMaxFileSize + 1]);
  }
  auto buf = std::move(free_.back());
  free_.pop_back();
  return buf;
}

void BufferPool::Give(std::unique_ptr<char[]> buf) {
  {
    std::lock_guard lock(mu_);
    free_.push_back(std::move(buf));
  }
  cv_.notify_one();
}

std::optional<std::string_view> FileReader::Read(const std::string& path) {
  int fd = ::open(path.c_str(), kOpenFlags);
  if (fd < 0) return std::nullopt;
  std::optional<std::string_view> content = readOpen(fd);
  ::close(fd);
  return content;
}

std::optional<std::string_view> FileReader::ReadEntry(int dir, const char* name, bool follow) {
  int fd = ::openat(dir, name, follow ? kOpenFlags : kOpenFlags | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  std::optional<std::string_view> content = readOpen(fd);
  ::close(fd);
  return content;
}

std::optional<std::string_view> FileReader::ReadRegular(int dir, const char* name) {
  int fd = ::openat(dir, name, kOpenFlags | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  // One byte more than a file may hold tells one too large. A regular file
  // reads short only at its end, so a short read is the whole file.
  size_t have = 0;
  std::optional<std::string_view> content;
  for (;;) {
    // For an empty file the first read returns 0 of want bytes, so the content is empty, not
    // missing.
    const size_t want = kMaxFileSize + 1 - have;
    const ssize_t n = ::read(fd, buf_ + have, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;  // a directory, or unreadable
    have += static_cast<size_t>(n);
    // Over kMaxFileSize bytes means the file is too large; the content stays missing.
    if (have > kMaxFileSize) break;
    if (static_cast<size_t>(n) < want) {
      content = std::string_view(buf_, have);
      break;
    }
  }
  ::close(fd);
  return content;
}

void ReadBatch(fs::BatchReader& reader, std::span<const BatchFile> files, char* buf,
               const std::function<void(size_t, std::string_view)>& each) {
  constexpr size_t kMax = fs::BatchReader::kMaxBatch;
  // Most files fit their part: a median package file is a few KiB.
  constexpr size_t kPart = (kMaxFileSize + 1) / kMax;
  const size_t n = std::min(files.size(), kMax);
  fs::BatchReader::Request reqs[kMax];
  ssize_t got[kMax];
  for (size_t i = 0; i < n; ++i) reqs[i] = {files[i].dir, files[i].name, buf + i * kPart, kPart};
  reader.ReadAll({reqs, n}, kOpenFlags | O_NOFOLLOW, {got, n});
  bool again[kMax] = {};
  for (size_t i = 0; i < n; ++i) {
    // A read that fills its whole part may be cut off, and a negative count means the batch failed
    // for that file; both are read again.
    if (got[i] >= 0 && static_cast<size_t>(got[i]) < kPart) {
      each(i, std::string_view(buf + i * kPart, static_cast<size_t>(got[i])));
    } else {
      again[i] = true;
    }
  }
  // The rereads wait until every batched content has been delivered, because ReadRegular writes
  // from the start of buf over the other parts.
  for (size_t i = 0; i < n; ++i) {
    if (!again[i]) continue;
    if (auto content = FileReader(buf).ReadRegular(files[i].dir, files[i].name)) each(i, *content);
  }
}

std::optional<std::string_view> FileReader::readOpen(int fd) {
  struct stat st {};
  // The size comes from fstat; a file that grows afterwards is read only up to that size.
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

}  // namespace quenlatch::scanner::detail
