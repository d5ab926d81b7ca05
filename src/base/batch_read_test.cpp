/*
 * Tests the io_uring batch reader against a temporary directory with one entry of each kind a
 * listing may name, and checks results and the open-descriptor count over three full batches; a
 * second test checks that switching batch reads off makes Make return null.
 */
#include "base/batch_read.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace quenlatch::fs {
namespace {

using testing::TempDir;

// Counts entries of /proc/self/fd, including "." and ".." and the descriptor opendir holds; only
// the difference between two calls is compared, so those extras cancel out.
int openFds() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (d != nullptr && ::readdir(d) != nullptr) ++n;
  if (d != nullptr) ::closedir(d);
  return n;
}

// Each kind of entry a listing may name gives what one open and one read
// of it give, and a full batch leaves no descriptor behind, batch after
// batch (the ring's slots are reused).
TEST(BatchReader, ReadsWhatOpenAndReadGive) {
  std::unique_ptr<BatchReader> reader = BatchReader::Make();
  if (!reader) GTEST_SKIP() << "io_uring is not available here";
  TempDir t;
  t.Write("small.js", "eval(x)");
  t.Write("empty.js", "");
  t.Write("fits.js", std::string(100, 'a'));
  t.Write("fills.js", std::string(101, 'b'));
  t.Mkdir("dir.js");
  ASSERT_EQ(::symlink("small.js", (t / "link.js").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "pipe.js").c_str(), 0644), 0);
  const struct {
    const char* name;
    ssize_t want;
  } cases[] = {
      {"small.js", 7},     {"empty.js", 0},     {"fits.js", 100},        {"fills.js", 101},
      {"dir.js", -EISDIR}, {"link.js", -ELOOP}, {"missing.js", -ENOENT}, {"pipe.js", 0},
  };
  const int dir = ::open(t.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(dir, 0);
  const int before = openFds();
  // A cap of 101 makes fits.js (100 bytes) a short read and fills.js (101 bytes) a read of exactly
  // cap, which the header reports as a file that may hold more.
  constexpr size_t kCap = 101;
  for (int round = 0; round < 3; ++round) {
    std::vector<std::string> bufs(BatchReader::kMaxBatch, std::string(kCap, '\0'));
    std::vector<BatchReader::Request> reqs;
    for (size_t i = 0; i < BatchReader::kMaxBatch; ++i) {
      // Each round shifts the cases by one, so with 16 requests over 8 cases every case appears
      // twice per round and lands on different ring slots each time.
      reqs.push_back({dir, cases[(i + round) % std::size(cases)].name, bufs[i].data(), kCap});
    }
    std::vector<ssize_t> got(reqs.size());
    // O_NOFOLLOW is what makes link.js give -ELOOP, and O_NONBLOCK lets the FIFO open without a
    // writer and read 0 bytes.
    reader->ReadAll(reqs, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW, got);
    for (size_t i = 0; i < reqs.size(); ++i) {
      const auto& c = cases[(i + round) % std::size(cases)];
      EXPECT_EQ(got[i], c.want) << c.name;
      if (std::string(c.name) == "small.js") {
        EXPECT_EQ(bufs[i].substr(0, 7), "eval(x)");
      }
    }
    EXPECT_EQ(openFds(), before) << "round " << round;
  }
  ::close(dir);
}

TEST(BatchReader, TurnedOffGivesNoReader) {
  SetBatchReads(false);
  EXPECT_EQ(BatchReader::Make(), nullptr);
  EXPECT_FALSE(BatchReadsEnabled());
  SetBatchReads(true);
  EXPECT_TRUE(BatchReadsEnabled());
}

}  // namespace
}  // namespace quenlatch::fs
