/*
 * Exercises the disk cache through a fixture whose clock is a plain field, so a test moves time by
 * adding to now instead of sleeping. Each case opens a cache in a fresh temporary directory. It
 * either stores entries or writes entry files by hand, then checks both what Check returns and
 * which files remain. The cases cover inclusive freshness, truncation of sub-second lifetimes, the
 * switched-off cache, the exact file format, pruning, store errors, SHA-256 results and racing
 * stores.
 */
#include "cache/cache.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "config/duration.h"
#include "support/temp_dir.h"

namespace quenlatch::cache {
namespace {

using config::kHour;
using config::kSecond;
using testing::TempDir;

// Any fixed digest works here; it only names the entry file.
const std::string kDigest = Hash("tarball");

struct Fixture {
  TempDir t;
  int64_t now = 1700000000;
  std::shared_ptr<const Cache> open(int64_t ttl) {
    // The clock reads the fixture's now at every call, so changing now after opening moves time
    // for an open cache.
    return New(t / "cache", ttl, [this] { return now; });
  }
  bool exists(const std::string& name) { return ::access((t / "cache/" + name).c_str(), F_OK) == 0; }
};

TEST(Cache, FreshnessIsInclusiveAndExpiryRemovesTheFile) {
  Fixture f;
  auto c = f.open(24 * kHour);
  auto r = report::New({}, 0, "SAFE");
  ASSERT_TRUE((c->Store(kDigest, *r)).ok());
  // 24 hours is 86400 s. An age equal to the lifetime is still a hit; one second more is a miss
  // that also deletes the file.
  f.now += 86400;
  auto hit = c->Check(kDigest);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(hit->id, r->id);
  f.now += 1;
  EXPECT_EQ(c->Check(kDigest), nullptr);
  EXPECT_FALSE(f.exists(kDigest + ".json"));
}

TEST(Cache, LifetimeTruncatesToWholeSeconds) {
  struct Row {
    int64_t ttl, age;
    bool hit;
  };
  // 500 ms truncates to a lifetime of 0 and 1900 ms to 1, so each pair straddles the boundary. The
  // last row puts the clock 100 s before the store time: a negative age, still fresh.
  for (const Row& row : std::vector<Row>{{500 * 1000000, 0, true},
                                         {500 * 1000000, 1, false},
                                         {1900 * 1000000, 1, true},
                                         {1900 * 1000000, 2, false},
                                         {kSecond, -100, true}}) {
    Fixture f;
    auto c = f.open(row.ttl);
    ASSERT_TRUE((c->Store(kDigest, *report::New({}, 0, "SAFE"))).ok());
    f.now += row.age;
    EXPECT_EQ(c->Check(kDigest) != nullptr, row.hit) << row.ttl << " " << row.age;
  }
}

TEST(Cache, OffMeansNoReadsNoWritesButADirectory) {
  Fixture f;
  // Lifetime 0: New still makes the directory, Store succeeds without writing, and Check ignores
  // even a valid-looking file.
  auto c = f.open(0);
  EXPECT_TRUE(f.exists(""));
  EXPECT_TRUE((c->Store(kDigest, *report::New({}, 0, "SAFE"))).ok());
  EXPECT_FALSE(f.exists(kDigest + ".json"));
  f.t.Write("cache/" + kDigest + ".json", R"({"report": {}, "timestamp": 1700000000})");
  EXPECT_EQ(c->Check(kDigest), nullptr);
}

TEST(Cache, EntryFileFormatAndOddEntries) {
  Fixture f;
  auto c = f.open(kHour);
  report::Report r{"id", 1, "SAFE", std::vector<types::Signal>{}, "s"};
  ASSERT_TRUE((c->Store(kDigest, r)).ok());
  // Two-space indentation and key order as EncodeEntry writes them; the timestamp is the fixture's
  // clock value.
  EXPECT_EQ(
      testing::ReadAll(f.t / ("cache/" + kDigest + ".json")),
      "{\n  \"hash\": \"" + kDigest +
          "\",\n  \"report\": {\n    \"report_id\": \"id\",\n    \"risk\": 1,\n    \"status\": \"SAFE\",\n"
          "    \"signals\": [],\n    \"summary\": \"s\"\n  },\n  \"timestamp\": 1700000000\n}");

  // Each odd file is a miss. Only "null", which the test expects to decode with timestamp 0,
  // counts as expired and is removed; the others stay on disk.
  f.t.Write("cache/noreport.json", R"({"timestamp": 1700000000})");
  f.t.Write("cache/garbage.json", "{");
  f.t.Write("cache/null.json", "null");
  EXPECT_EQ(c->Check("noreport"), nullptr);
  EXPECT_TRUE(f.exists("noreport.json"));
  EXPECT_EQ(c->Check("garbage"), nullptr);
  EXPECT_TRUE(f.exists("garbage.json"));
  EXPECT_EQ(c->Check("null"), nullptr);  // timestamp 0: long expired
  EXPECT_FALSE(f.exists("null.json"));
}

TEST(Cache, PruneRemovesOnlyExpiredDecodableJSONFiles) {
  Fixture f;
  // Only old.json is a lower-case ".json" file that is expected to decode and be expired. A
  // fractional or string timestamp is expected not to decode, so those files survive.
  f.t.Write("cache/old.json", R"({"timestamp": 1})");
  f.t.Write("cache/fresh.json", R"({"timestamp": 1700000000})");
  f.t.Write("cache/upper.JSON", R"({"timestamp": 1})");
  f.t.Write("cache/other.txt", R"({"timestamp": 1})");
  f.t.Write("cache/fraction.json", R"({"timestamp": 1.5})");
  f.t.Write("cache/string.json", R"({"timestamp": "1"})");
  f.t.Mkdir("cache/dir.json");
  // A FIFO with no writer would block a plain open forever.
  ASSERT_EQ(::mkfifo((f.t / "cache/fifo.json").c_str(), 0644), 0);
  // Opening prunes, so the checks below see what New's sweep left behind.
  auto c = f.open(kHour);
  EXPECT_FALSE(f.exists("old.json"));
  for (const char* kept :
       {"fresh.json", "upper.JSON", "other.txt", "fraction.json", "string.json", "dir.json", "fifo.json"}) {
    EXPECT_TRUE(f.exists(kept)) << kept;
  }
  // Check on the FIFO must come back with a miss rather than wait for a writer.
  EXPECT_FALSE(c->Check("fifo"));
}

TEST(Cache, StoreErrors) {
  Fixture f;
  f.t.Write("file", "x");
  // The cache directory would sit under a regular file, so making it fails. Store must report that
  // with the "cache: " prefix; rfind at position 0 checks for the prefix.
  auto c = New(f.t / "file/cache", kHour);
  Status err = c->Store(kDigest, *report::New({}, 0, "SAFE"));
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(err.error().message().rfind("cache: ", 0), 0u) << err.error().message();
}

TEST(Cache, Hash) {
  // Standard SHA-256 test vectors for the empty string and "abc".
  EXPECT_EQ(Hash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(Hash("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace quenlatch::cache

namespace quenlatch::cache {
namespace {

// Stores racing on one digest, each with a report of a different length:
// the file left behind is always one whole entry.
TEST(Cache, ConcurrentStoresLeaveOneDecodableFile) {
  testing::TempDir t;
  auto c = New(t / "cache", kHour);
  std::vector<std::thread> writers;
  for (int w = 0; w < 4; ++w) {
    writers.emplace_back([&, w] {
      // Writer w stores 3w signals (0, 3, 6, 9), so the racing entries differ in length.
      report::Report r{"id", 0, "SAFE", std::vector<types::Signal>(static_cast<size_t>(w * 3), {"R", "m", 1}),
                       "s"};
      for (int i = 0; i < 200; ++i) ASSERT_TRUE((c->Store(kDigest, r)).ok());
    });
  }
  for (auto& th : writers) th.join();
  // After 800 racing stores, the file left behind must still decode and be fresh.
  EXPECT_NE(c->Check(kDigest), nullptr);
}

}  // namespace
}  // namespace quenlatch::cache
