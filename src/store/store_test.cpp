/*
 * Checks Redis URL parsing, the Redis store against a real redis-server started afresh for each
 * fixture test, its behaviour against servers that hang or refuse, and Open's choice of the file
 * store. The fixture tests skip themselves when no redis-server is installed. Time-sensitive tests
 * pass their own clock so freshness can be stepped exactly instead of waited for.
 */
#include "report/store.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "cache/cache.h"
#include "store/redis_store.h"
#include "store/redis_url.h"
#include "store/store.h"
#include "support/http_util.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace quenlatch::store {
namespace {

using testing::RedisServer;
using namespace std::chrono_literals;

// One hour in nanoseconds, the unit Options::cacheTTL and the RedisStore ttl take.
constexpr int64_t kHourNanos = int64_t{3600} * 1000000000;
// Sixty-four hex characters, the length of a SHA-256 digest in lower-case hexadecimal.
const std::string kDigest(64, 'a');

// One finding plus an omitted count of 2, which the round trips check through found->omitted.
report::Findings sampleFindings() {
  return {{{"curl-pipe-shell", "pipes curl/wget to shell", 50, "install.js", 3, 7, "curl x | sh"}}, 2};
}

// Each call gets a new id from GenID, so reports saved by different calls land under different
// keys.
report::Report sampleReport() {
  report::Report r;
  r.id = report::GenID();
  r.risk = 85;
  r.status = "BLOCKED";
  r.signals = std::vector<types::Signal>{{"curl-pipe-shell", "pipes curl/wget to shell", 50}};
  r.summary = "pipes curl/wget to shell";
  return r;
}

TEST(RedisURL, FormsAndErrors) {
  struct Case {
    std::string url, env;
    std::string host;
    int port;
    int64_t db;
    std::string user, password;
  };
  // Each case pins one rule: %40 decodes to "@", a password in the URL beats the environment one,
  // the environment password fills in when the URL has none, a trailing "/" still means db 0, and
  // brackets come off an IPv6 host.
  const std::vector<Case> good = {
      {"redis://cache.internal", "", "cache.internal", 6379, 0, "", ""},
      {"redis://10.0.0.5:7000/3", "", "10.0.0.5", 7000, 3, "", ""},
      {"redis://:s%40cret@h:1/", "", "h", 1, 0, "", "s@cret"},
      {"redis://ops:pw@h:2", "env", "h", 2, 0, "ops", "pw"},
      {"redis://h:2", "fromenv", "h", 2, 0, "", "fromenv"},
      {"redis://[::1]:6380/1?timeout=50ms", "", "::1", 6380, 1, "", ""},
  };
  for (const Case& c : good) {
    Result<RedisAddress> a = ParseRedisURL(c.url, c.env);
    ASSERT_TRUE(a.ok()) << c.url << ": " << a.error().message();
    EXPECT_EQ(a->host, c.host) << c.url;
    EXPECT_EQ(a->port, c.port) << c.url;
    EXPECT_EQ(a->db, c.db) << c.url;
    EXPECT_EQ(a->user, c.user) << c.url;
    EXPECT_EQ(a->password, c.password) << c.url;
    // Describe must never contain the password; for an empty password it searches for "\x01"
    // instead, since find("") would match at position 0.
    EXPECT_EQ(a->Describe().find(c.password.empty() ? "\x01" : c.password), std::string::npos) << c.url;
  }
  EXPECT_EQ(ParseRedisURL("redis://[::1]:6380/1?timeout=50ms", "")->timeout, 50ms);
  // Describe puts the brackets back on an IPv6 host and keeps the db, while the query part is left
  // out.
  EXPECT_EQ(ParseRedisURL("redis://[::1]:6380/1", "")->Describe(), "redis://[::1]:6380/1");

  // Rejected forms: another scheme, no host, an empty host after credentials, ports 0 and 70000, a
  // non-numeric port or db, a bad duration, an unknown query parameter, a bad percent escape and
  // the rediss scheme.
  for (const char* bad : {"http://h:1", "redis://", "redis://:pw@:1", "redis://h:0", "redis://h:70000",
                          "redis://h:x", "redis://h:1/db", "redis://h:1?timeout=abc", "redis://h:1?x=1",
                          "redis://us:hunter2%zz@h:1", "rediss://h:1"}) {
    Result<RedisAddress> a = ParseRedisURL(bad, "");
    ASSERT_FALSE(a.ok()) << bad;
    // Even when the password itself holds the bad escape, the message must not echo it.
    EXPECT_EQ(a.error().message().find("hunter2"), std::string::npos);
  }
}

class RedisStoreTest : public ::testing::Test {
 protected:
  // A fresh server per test keeps keys from one test out of the next.
  void SetUp() override {
    if (!RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
    redis_ = std::make_unique<RedisServer>();
    ASSERT_TRUE(redis_->running());
  }
  // Defaults: an hour's cache lifetime and the test server's own URL; tests that step time pass a
  // clock and the seconds a recent verdict is answered from memory. Each call is bounded by 250
  // ms.
  std::unique_ptr<RedisStore> open(int64_t ttl = kHourNanos, std::string url = "",
                                   cache::Clock clock = cache::WallClock, int64_t recentSeconds = 0) {
    Result<RedisAddress> a = ParseRedisURL(url.empty() ? redis_->url() : url, "");
    EXPECT_TRUE(a.ok());
    return std::make_unique<RedisStore>(*a, 250ms, ttl, std::move(clock), recentSeconds);
  }
  std::unique_ptr<RedisServer> redis_;
};

// The Redis values must be byte for byte what the file store writes, and only cache entries
// expire.
TEST_F(RedisStoreTest, KeepsTheFileFormsWithTheLifetimeAsExpiry) {
  auto s = open();
  const report::Report r = sampleReport();
  const ScanKey key{kDigest, ""};
  EXPECT_EQ(s->CheckScan(key), nullptr);
  Kept k = s->KeepScan(key, r, sampleFindings());
  ASSERT_TRUE(k.cache.ok()) << k.cache.error().message();
  ASSERT_TRUE(k.report.ok()) << k.report.error().message();
  ASSERT_TRUE(k.findings.ok()) << k.findings.error().message();

  auto hit = s->CheckScan(key);
  ASSERT_NE(hit, nullptr);
  EXPECT_EQ(report::JSON(*hit), report::JSON(r));
  // The very text of the files the file store writes.
  EXPECT_EQ(redis_->Cli({"GET", "quenlatch:report:" + r.id}), report::JSON(r));
  // Re-encoding the decoded entry with its own timestamp must reproduce the stored text exactly,
  // which proves the value is a cache entry in the file format.
  const std::string entry = redis_->Cli({"GET", RedisStore::ScanKeyName(key)});
  std::optional<cache::Entry> e = cache::DecodeEntry(entry);
  ASSERT_TRUE(e);
  EXPECT_EQ(entry, cache::EncodeEntry(kDigest, r, e->timestamp));
  // PTTL is in milliseconds: the hour is 3600000, and the lower bound leaves up to 100 s for the
  // test to reach this line.
  const int64_t ttl = std::stoll(redis_->Cli({"PTTL", RedisStore::ScanKeyName(key)}));
  EXPECT_GT(ttl, 3500000);
  EXPECT_LE(ttl, 3600000);
  // TTL -1 means the key has no expiry: reports are kept for good.
  EXPECT_EQ(redis_->Cli({"TTL", "quenlatch:report:" + r.id}), "-1");

  Result<report::Report> back = s->LoadReport(r.id);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(report::JSON(*back), report::JSON(r));
  EXPECT_EQ(redis_->Cli({"GET", "quenlatch:findings:" + r.id}), report::FindingsJSON(r.id, sampleFindings()));
  Result<report::Findings> found = s->LoadFindings(r.id);
  ASSERT_TRUE(found.ok()) << found.error().message();
  EXPECT_EQ(found->list, sampleFindings().list);
  EXPECT_EQ(found->omitted, 2);

  // Another profile has entries of its own.
  EXPECT_EQ(s->CheckScan({kDigest, "strict"}), nullptr);
  EXPECT_NE(RedisStore::ScanKeyName({kDigest, "strict"}), RedisStore::ScanKeyName(key));
}

// The clock is fixed at 1000000 and the lifetime is 10 s, so an entry stamped now - 11 is stale
// while one stamped now - 10 is exactly the lifetime old and still a hit.
TEST_F(RedisStoreTest, AnythingButAWholeFreshEntryIsAMiss) {
  int64_t now = 1000000;
  auto s = open(10 * int64_t{1000000000}, "", [&] { return now; });
  const report::Report r = sampleReport();
  const ScanKey key{kDigest, ""};
  const std::string name = RedisStore::ScanKeyName(key);
  // Malformed text, a null report, an entry for another tarball, a mistyped field and a stale
  // entry must each read as a miss.
  const std::vector<std::pair<std::string, std::string>> values = {
      {"not json", "{\"hash\":"},
      {"report null", "{\"hash\":\"" + kDigest + "\",\"report\":null,\"timestamp\":1000000}"},
      {"another tarball's entry", cache::EncodeEntry(std::string(64, 'b'), r, now)},
      {"risk as text", "{\"hash\":\"" + kDigest + "\",\"report\":{\"risk\":\"high\"},\"timestamp\":1000000}"},
      {"stale", cache::EncodeEntry(kDigest, r, now - 11)},
  };
  for (const auto& [what, value] : values) {
    redis_->Cli({"SET", name, value});
    EXPECT_EQ(s->CheckScan(key), nullptr) << what;
  }
  redis_->Cli({"SET", name, cache::EncodeEntry(kDigest, r, now - 10)});
  EXPECT_NE(s->CheckScan(key), nullptr);  // exactly the lifetime old: still fresh

  redis_->Cli({"DEL", name});
  // GET on a hash fails with a type error, which must also be a miss and not an error for the
  // caller.
  redis_->Cli({"HSET", name, "f", "v"});  // a value of another type
  EXPECT_EQ(s->CheckScan(key), nullptr);

  // A fractional risk and a non-numeric line make these values unreadable; ids that are empty,
  // path-like or hold ":" must fail as well, as must one that was never saved.
  redis_->Cli({"SET", "quenlatch:report:bad", "{\"risk\":1.5}"});
  redis_->Cli({"SET", "quenlatch:findings:bad", "{\"findings\":[{\"line\":\"x\"}]}"});
  for (const char* id : {"bad", "missing", "", "..", "a/b", "a:b"}) {
    EXPECT_FALSE(s->LoadReport(id).ok()) << id;
    EXPECT_FALSE(s->LoadFindings(id).ok()) << id;
  }
}

TEST_F(RedisStoreTest, RecentVerdictsAnswerFromMemoryForAMinuteAndNeverWhenStale) {
  int64_t now = 1000000;
  // A 120 s lifetime with a 60 s memory window for recent verdicts.
  auto s = open(120 * int64_t{1000000000}, "", [&] { return now; }, 60);
  const ScanKey kept{kDigest, ""}, read{std::string(64, 'c'), ""};
  ASSERT_TRUE((s->KeepScan(kept, sampleReport(), {}).cache).ok());
  // Written 100 s before now, so 20 s of its lifetime remain.
  redis_->Cli({"SET", RedisStore::ScanKeyName(read), cache::EncodeEntry(read.digest, sampleReport(), now - 100)});
  ASSERT_NE(s->CheckScan(read), nullptr);  // read once from the server

  // Gone from the server: still answered from memory.
  redis_->Cli({"FLUSHALL"});
  EXPECT_NE(s->CheckScan(kept), nullptr);
  EXPECT_NE(s->CheckScan(read), nullptr);
  // The entry read at 100 s of its 120 s is stale from 121 s on, inside the
  // minute; the entry kept now lasts the minute and not a second more.
  now += 21;
  EXPECT_EQ(s->CheckScan(read), nullptr);
  EXPECT_NE(s->CheckScan(kept), nullptr);
  // At 60 s after keeping, the memory window is over and the server holds nothing, so this is a
  // miss.
  now += 39;
  EXPECT_EQ(s->CheckScan(kept), nullptr);
}

TEST_F(RedisStoreTest, NoCacheMeansReportsOnly) {
  // A lifetime of 0 turns caching off: KeepScan still reports the cache part as ok, but no entry
  // is written.
  auto s = open(0);
  const report::Report r = sampleReport();
  Kept k = s->KeepScan({kDigest, ""}, r, {});
  EXPECT_TRUE(k.cache.ok());
  EXPECT_TRUE(k.report.ok());
  EXPECT_EQ(redis_->Cli({"EXISTS", RedisStore::ScanKeyName({kDigest, ""})}), "0");
  EXPECT_TRUE(s->LoadReport(r.id).ok());
}

TEST_F(RedisStoreTest, PasswordAndDatabase) {
  redis_.reset();
  // The server is restarted with a password so that both a wrong and a right one can be tried.
  redis_ = std::make_unique<RedisServer>(std::vector<std::string>{"--requirepass", "hunter2"});
  ASSERT_TRUE(redis_->running());
  const std::string at = "127.0.0.1:" + std::to_string(redis_->port());

  ::testing::internal::CaptureStderr();
  // A wrong password must make the store report itself down and its calls fail as unavailable, and
  // the captured log must not hold the password it tried.
  auto wrong = open(kHourNanos, "redis://:nope@" + at);
  EXPECT_EQ(wrong->State(), "down");
  const Status err = wrong->SaveReport(sampleReport());
  const std::string log = ::testing::internal::GetCapturedStderr();
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(IsUnavailable(err.error()));
  EXPECT_EQ(log.find("nope"), std::string::npos) << log;

  // The "/5" selects database 5, which the redis-cli check with -n 5 confirms.
  auto right = open(kHourNanos, "redis://:hunter2@" + at + "/5");
  EXPECT_EQ(right->State(), "up");
  const report::Report r = sampleReport();
  ASSERT_TRUE((right->SaveReport(r)).ok());
  EXPECT_EQ(
      redis_->Cli({"--no-auth-warning", "-a", "hunter2", "-n", "5", "EXISTS", "quenlatch:report:" + r.id}),
      "1");
  EXPECT_EQ(right->Describe().find("hunter2"), std::string::npos);
}

// A server that accepts connections and never answers.
class SilentServer {
 public:
  // Binds port 0 on loopback so the kernel picks a free port, then listens without ever accepting:
  // connections complete in the backlog of 64 but no byte ever comes back, so every call runs to
  // its timeout.
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 64);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Eight threads each run five rounds against a silent server and against a port left free; the
// budget is 200 ms per call.
TEST(RedisStoreFaults, DownOrSilentServersCostAtMostOneTimeoutAndLogOnce) {
  SilentServer silent;
  const int nobody = testing::FreePort();
  for (int port : {silent.port(), nobody}) {
    RedisStore s(*ParseRedisURL("redis://127.0.0.1:" + std::to_string(port), ""), 200ms, kHourNanos);
    ::testing::internal::CaptureStderr();
    std::vector<std::thread> threads;
    // Shared across the threads, hence atomic.
    std::atomic<int> unavailable{0};
    std::atomic<int64_t> slowest{0};
    for (int i = 0; i < 8; ++i) {
      threads.emplace_back([&] {
        for (int j = 0; j < 5; ++j) {
          const auto start = std::chrono::steady_clock::now();
          EXPECT_EQ(s.CheckScan({kDigest, ""}), nullptr);
          Kept k = s.KeepScan({kDigest, ""}, sampleReport(), {});
          // Every KeepScan here must fail its report save as unavailable.
          if (!k.report.ok() && IsUnavailable(k.report.error())) ++unavailable;
          const auto took =
              std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
                  .count();
          slowest = std::max<int64_t>(slowest, took);
        }
      });
    }
    for (auto& t : threads) t.join();
    const std::string log = ::testing::internal::GetCapturedStderr();
    // 8 threads × 5 rounds = 40 unavailable report saves.
    EXPECT_EQ(unavailable, 40) << port;
    // Two calls per round, each bounded by the 200 ms budget; a generous
    // margin for a loaded machine, far below what waiting would cost.
    EXPECT_LT(slowest, 1500) << port;
    // Counts each occurrence of "unavailable" in the captured log: forty failures must yield one
    // line, the single log of that outage.
    size_t lines = 0;
    for (size_t at = log.find("unavailable"); at != std::string::npos; at = log.find("unavailable", at + 1))
      ++lines;
    EXPECT_EQ(lines, 1u) << log;
    // After all those failures the store answers "down".
    EXPECT_EQ(s.State(), "down");
  }
}

TEST_F(RedisStoreTest, ARestartedServerIsPickedUpAgain) {
  auto s = open();
  const report::Report r = sampleReport();
  // The first save leaves a pooled connection, which killing the server makes stale.
  ASSERT_TRUE((s->SaveReport(r)).ok());  // a pooled connection now exists
  ::testing::internal::CaptureStderr();
  redis_->Kill();
  Status err = s->SaveReport(r);
  ASSERT_FALSE(err.ok());
  EXPECT_TRUE(IsUnavailable(err.error()));
  ASSERT_TRUE(redis_->Start());
  // Back within a few retry intervals, by itself.
  bool back = false;
  // Retries every 50 ms, up to 100 times (about 5 s), until a save goes through again without a
  // new store being opened.
  for (int i = 0; i < 100 && !back; ++i) {
    back = s->SaveReport(r).ok();
    if (!back) std::this_thread::sleep_for(50ms);
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(back);
  EXPECT_TRUE(s->LoadReport(r.id).ok());
  // Both the outage and the recovery must be logged.
  EXPECT_NE(log.find("unavailable"), std::string::npos) << log;
  EXPECT_NE(log.find("available again"), std::string::npos) << log;
}

TEST(StoreOpen, FileIsTheDefaultAndBadURLsFail) {
  testing::TempDir dir;
  // An empty URL and "file" both give the file store.
  for (const char* url : {"", "file"}) {
    Options o;
    o.url = url;
    o.reportsDir = dir / "reports";
    Result<std::unique_ptr<Store>> s = Open(o);
    ASSERT_TRUE(s.ok());
    EXPECT_EQ((*s)->Describe(), "file");
    const report::Report r = sampleReport();
    ASSERT_TRUE(((*s)->SaveReport(r)).ok());
    EXPECT_EQ(testing::ReadAll(dir / ("reports/" + r.id + ".json")), report::JSON(r));
    // No cacheDir was set, so every check is a miss.
    EXPECT_EQ((*s)->CheckScan({kDigest, ""}), nullptr);  // no cache directory: no cache
    ASSERT_TRUE(((*s)->SaveFindings(r.id, sampleFindings())).ok());
    // With findingsDir empty, findings go under <reportsDir>/findings.
    EXPECT_EQ(testing::ReadAll(dir / ("reports/findings/" + r.id + ".json")),
              report::FindingsJSON(r.id, sampleFindings()));
    EXPECT_EQ((*s)->LoadFindings(r.id)->list, sampleFindings().list);
    // An id that climbs out of the findings directory is refused.
    EXPECT_FALSE((*s)->LoadFindings("../" + r.id).ok());
  }
  Options o;
  // Port 99999 makes the URL unusable, so Open itself fails, and its message must not carry the
  // password.
  o.url = "redis://:hunter2@h:99999";
  Result<std::unique_ptr<Store>> s = Open(o);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message().find("hunter2"), std::string::npos);
}

}  // namespace
}  // namespace quenlatch::store
