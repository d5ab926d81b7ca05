// The read floor's work done in io_uring batches, to tell what batching
// saves before a scan is built on it. Files come one path per line on
// standard input, as for read_floor.
//
//   g++ -O2 -std=c++20 -o read_batch bench/read_batch.cpp -luring -lpthread
//   read_batch plain|batch THREADS [BATCH [PART [CLOSE]]] <files.txt
//
// plain: each of THREADS threads opens, reads once into a 1 MiB buffer and
// closes one file at a time, as a scan without batches does. batch: each
// thread takes BATCH files (default 16) at a time and submits per file a linked open (onto a
// slot of the ring's descriptor table), a read of at most PART bytes
// (default 65536) and, unless CLOSE is 0, a close; a file that fills its
// part is read again with plain calls. Prints the time, bytes and how many
// files were read again.
#include <fcntl.h>
#include <liburing.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

namespace {

std::vector<std::string> files;
std::atomic<size_t> next{0};
std::atomic<uint64_t> bytes{0}, again{0};
unsigned batch = 16;
size_t part = 65536;
bool closeInRing = true;

constexpr int kFlags = O_RDONLY | O_NONBLOCK | O_NOCTTY;

void readPlain(const std::string& path, std::vector<char>& buf) {
  int fd = ::open(path.c_str(), kFlags | O_CLOEXEC);
  if (fd < 0) return;
  ssize_t n = ::read(fd, buf.data(), buf.size());
  if (n > 0) bytes += static_cast<uint64_t>(n);
  ::close(fd);
}

void plainWorker() {
  std::vector<char> buf((1 << 20) + 1);
  for (size_t i = next++; i < files.size(); i = next++) readPlain(files[i], buf);
}

void batchWorker() {
  io_uring ring;
  int r = io_uring_queue_init(4 * batch, &ring, IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN);
  if (r >= 0) r = io_uring_register_files_sparse(&ring, batch);
  if (r < 0) {
    std::fprintf(stderr, "io_uring: %s\n", std::strerror(-r));
    std::exit(1);
  }
  std::vector<char> parts(batch * part), big((1 << 20) + 1);
  for (size_t base = next.fetch_add(batch); base < files.size(); base = next.fetch_add(batch)) {
    const unsigned n = static_cast<unsigned>(std::min<size_t>(batch, files.size() - base));
    unsigned ops = 0;
    for (unsigned i = 0; i < n; ++i) {
      io_uring_sqe* s = io_uring_get_sqe(&ring);
      io_uring_prep_openat_direct(s, AT_FDCWD, files[base + i].c_str(), kFlags, 0, i);
      s->flags |= IOSQE_IO_LINK;
      io_uring_sqe_set_data64(s, 0);
      s = io_uring_get_sqe(&ring);
      io_uring_prep_read(s, static_cast<int>(i), parts.data() + i * part, static_cast<unsigned>(part), 0);
      s->flags |= IOSQE_FIXED_FILE | (closeInRing ? IOSQE_IO_HARDLINK : 0);
      io_uring_sqe_set_data64(s, 1 + i);
      ops += 2;
      if (closeInRing) {
        s = io_uring_get_sqe(&ring);
        io_uring_prep_close_direct(s, i);
        io_uring_sqe_set_data64(s, 0);
        ++ops;
      }
    }
    io_uring_submit_and_wait(&ring, ops);
    for (unsigned seen = 0; seen < ops; ++seen) {
      io_uring_cqe* c;
      io_uring_wait_cqe(&ring, &c);
      const uint64_t data = io_uring_cqe_get_data64(c);
      if (data != 0 && c->res > 0) {
        bytes += static_cast<uint64_t>(c->res);
        if (static_cast<size_t>(c->res) == part) {
          ++again;
          readPlain(files[base + data - 1], big);
        }
      }
      io_uring_cqe_seen(&ring, c);
    }
  }
  io_uring_queue_exit(&ring);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: read_batch plain|batch THREADS [BATCH [PART [CLOSE]]] <files.txt\n");
    return 2;
  }
  const bool batched = std::strcmp(argv[1], "batch") == 0;
  const int threads = std::max(std::atoi(argv[2]), 1);
  if (argc > 3) batch = static_cast<unsigned>(std::atoi(argv[3]));
  if (argc > 4) part = static_cast<size_t>(std::atol(argv[4]));
  if (argc > 5) closeInRing = std::atoi(argv[5]) != 0;
  for (std::string line; std::getline(std::cin, line);) files.push_back(line);
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) pool.emplace_back(batched ? batchWorker : plainWorker);
  for (auto& t : pool) t.join();
  const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f s, %zu files, %llu bytes, %llu read again\n", secs, files.size(),
              static_cast<unsigned long long>(bytes.load()), static_cast<unsigned long long>(again.load()));
}
