/*
 * Tests the observe layer: exact Prometheus text from a sample registry, value formatting and
 * concurrent counting, the slot-held proxy series, JSON log lines, and the decision list in its
 * file, recorder and Redis forms. File tests run in a temporary directory, and some open two store
 * objects on one path to stand for two processes. Tests that need promtool or redis-server skip
 * when the program is missing. The decision(i) helper names each package p<i>, so newest-first
 * order can be checked by name alone.
 */
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include "json/value.h"
#include "observe/decisions.h"
#include "observe/json_log.h"
#include "observe/metrics.h"
#include "observe/server_metrics.h"
#include "support/redis_server.h"
#include "support/temp_dir.h"

namespace quenlatch::observe {
namespace {

// The sample covers a labelled counter whose label value needs all three escapes, an unlabelled
// gauge, a histogram with a value exactly on a bound, and a function gauge.
void fillSample(Registry& reg) {
  auto& requests = reg.AddCounter("quenlatch_requests_total", "Requests by route and status.", {"route", "status"});
  requests.With({"tarball", "200"}).Add();
  requests.With({"tarball", "200"}).Add(2);
  requests.With({"pass\"through\\\n", "502"}).Add();
  reg.AddGauge("quenlatch_in_flight", "Interceptions in progress.").With({}).Set(3);
  auto& lat = reg.AddHistogram("quenlatch_scan_seconds", "Scan time.", {0.01, 0.1, 1});
  // 0.005 and 0.01 fall in the 0.01 bucket, none in 0.1, 0.5 in 1, and 7.0 in +Inf. That gives
  // cumulative counts 2, 2, 3, 4 and a sum of 7.515.
  for (double v : {0.005, 0.01, 0.5, 7.0}) lat.With({}).Observe(v);
  reg.AddGaugeFunc("quenlatch_feed_age_seconds", "Age of the list.", [] { return 12.5; });
}

std::string sampleText() {
  Registry reg;
  fillSample(reg);
  return reg.Text();
}

TEST(Metrics, TextFormat) {
  const std::string text = sampleText();
  // The escaped route sorts before "tarball" because 'p' < 't'. The tarball series shows 1 + 2 =
  // 3.
  EXPECT_EQ(text,
            "# HELP quenlatch_requests_total Requests by route and status.\n"
            "# TYPE quenlatch_requests_total counter\n"
            "quenlatch_requests_total{route=\"pass\\\"through\\\\\\n\",status=\"502\"} 1\n"
            "quenlatch_requests_total{route=\"tarball\",status=\"200\"} 3\n"
            "# HELP quenlatch_in_flight Interceptions in progress.\n"
            "# TYPE quenlatch_in_flight gauge\n"
            "quenlatch_in_flight 3\n"
            "# HELP quenlatch_scan_seconds Scan time.\n"
            "# TYPE quenlatch_scan_seconds histogram\n"
            "quenlatch_scan_seconds_bucket{le=\"0.01\"} 2\n"
            "quenlatch_scan_seconds_bucket{le=\"0.1\"} 2\n"
            "quenlatch_scan_seconds_bucket{le=\"1\"} 3\n"
            "quenlatch_scan_seconds_bucket{le=\"+Inf\"} 4\n"
            "quenlatch_scan_seconds_sum 7.515\n"
            "quenlatch_scan_seconds_count 4\n"
            "# HELP quenlatch_feed_age_seconds Age of the list.\n"
            "# TYPE quenlatch_feed_age_seconds gauge\n"
            "quenlatch_feed_age_seconds 12.5\n");
}

TEST(Metrics, ValuesAndCounters) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {{0, "0"}, {42, "42"}, {0.1, "0.1"}, {-3, "-3"}, {INFINITY, "+Inf"}, {-INFINITY, "-Inf"}, {NAN, "NaN"}};
  for (const auto& c : cases) EXPECT_EQ(FormatValue(c.v), c.text) << c.v;
  Counter c;
  c.Add(-5);  // never goes down
  EXPECT_EQ(c.Value(), 0);
  // Concurrent adds lose nothing.
  std::vector<std::thread> threads;
  // Four threads of 10000 adds must total exactly 40000, which any lost compare-and-swap update
  // would break.
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < 10000; ++i) c.Add();
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(c.Value(), 40000);
}

// Counters held by slot land in the series their label values name, the
// same series as a lookup by values; a series appears only once used; what
// has no slot (a route past the table, a status out of range, an unknown
// word) is still counted.
TEST(Metrics, HeldSeriesCountWhereTheirLabelsSay) {
  ProxyMetrics m;
  // Two slot-held adds and one lookup by the same label values must land in one series, giving 3.
  m.Request(5, "tarball", 200).Add();
  m.Request(5, "tarball", 200).Add();
  m.requests.With({"tarball", "200"}).Add();
  // Status 0 is expected under the label "aborted".
  m.Request(5, "tarball", 0).Add();
  m.Request(2, "health", 599).Add();
  m.Request(2, "health", 600).Add();
  // Slot 40 is expected to have no held series, yet the request is still counted under its own
  // labels.
  m.Request(40, "far", 404).Add();
  m.Interception("BLOCKED", "standard", "cache").Add();
  m.Interception("BLOCKED", "standard", "cache").Add();
  // An unknown verdict word is still counted, under its own label.
  m.Interception("ODD", "standard", "scan").Add();
  m.CacheLookup(true).Add();
  const std::string text = m.registry.Text();
  for (const char* line : {
           "quenlatch_proxy_requests_total{route=\"tarball\",status=\"200\"} 3\n",
           "quenlatch_proxy_requests_total{route=\"tarball\",status=\"aborted\"} 1\n",
           "quenlatch_proxy_requests_total{route=\"health\",status=\"599\"} 1\n",
           "quenlatch_proxy_requests_total{route=\"health\",status=\"600\"} 1\n",
           "quenlatch_proxy_requests_total{route=\"far\",status=\"404\"} 1\n",
           "quenlatch_interceptions_total{verdict=\"BLOCKED\",profile=\"standard\",source=\"cache\"} 2\n",
           "quenlatch_interceptions_total{verdict=\"ODD\",profile=\"standard\",source=\"scan\"} 1\n",
           "quenlatch_cache_lookups_total{result=\"hit\"} 1\n",
       })
    EXPECT_NE(text.find(line), std::string::npos) << line << text;
  // No miss was ever counted, so its series must not appear.
  EXPECT_EQ(text.find("result=\"miss\""), std::string::npos) << text;
}

// Prometheus's own checker, where it is installed.
TEST(Metrics, PromtoolAccepts) {
  // command -v exits nonzero when promtool is absent, and std::system passes that status back.
  if (std::system("command -v promtool >/dev/null 2>&1") != 0) GTEST_SKIP() << "promtool is not installed";
  testing::TempDir dir;
  const std::string path = dir.Write("metrics.txt", sampleText());
  // promtool's output goes to a file, so a failure message can show its complaints.
  const std::string cmd = "promtool check metrics < " + path + " > " + (dir / "out") + " 2>&1";
  const int rc = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << testing::ReadAll(dir / "out");
}

TEST(JSONLog, LineCarriesFactsAndRequest) {
  // The "msg" fact must be dropped. risk and files are marked numeric and must come out as JSON
  // numbers.
  std::vector<log::Fact> facts = {{"package", "evil</script>"}, {"decision", "BLOCKED"}, {"risk", "85", true},
                                  {"files", "2", true}, {"report_id", "abc"}, {"msg", "overridden?"}};
  log::Entry e{"info", "", "[evil</script>] BLOCKED risk=85 files=2\n", &facts, "r-1"};
  EXPECT_EQ(JSONLine(e, timespec{1766000000, 123456789}),
            "{\"time\":\"2025-12-17T19:33:20.123Z\",\"level\":\"info\",\"msg\":\"[evil\\u003c/script\\u003e] "
            "BLOCKED risk=85 files=2\",\"package\":\"evil\\u003c/script\\u003e\",\"decision\":\"BLOCKED\","
            "\"risk\":85,\"files\":2,\"report_id\":\"abc\",\"request_id\":\"r-1\"}");
  std::vector<log::Fact> none;
  // An empty request identifier and no facts leave four members: time, level, msg and logger, the
  // last taken from "[proxy] ".
  log::Entry proxyErr{"error", "[proxy] ", "http: proxy error: refused\nnext", &none, ""};
  Result<json::Value> doc = json::Parse(JSONLine(proxyErr, timespec{0, 0}));
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->members.size(), 4u);
  EXPECT_EQ(doc->members[2].value.text, "http: proxy error: refused\nnext");
  EXPECT_EQ(doc->members[3].key, "logger");
  EXPECT_EQ(doc->members[3].value.text, "proxy");
  EXPECT_NE(NewRequestID(), NewRequestID());
}

// The reason holds a newline and a quote, so the encoding must keep each decision on one line. Odd
// i gives BLOCKED and even i gives SAFE.
Decision decision(int i) {
  return Decision{.time = 1000 + i,
                  .package = "p" + std::to_string(i),
                  .version = "1.0.0",
                  .verdict = i % 2 ? "BLOCKED" : "SAFE",
                  .score = i,
                  .source = "scan",
                  .reason = "r\n\"" + std::to_string(i),
                  .reportID = "id" + std::to_string(i),
                  .proxy = "h:1"};
}

TEST(Decisions, EncodeRoundTrips) {
  const Decision d = decision(7);
  Result<Decision> back = DecodeDecision(EncodeDecision(d));
  ASSERT_TRUE(back);
  EXPECT_EQ(EncodeDecision(*back), EncodeDecision(d));
  EXPECT_EQ(EncodeDecision(d).find('\n'), std::string::npos);  // one line each
  // A non-object and a truncated object must both fail to decode.
  EXPECT_FALSE(DecodeDecision("[1]"));
  EXPECT_FALSE(DecodeDecision("{\"time\":"));
}

// The capped file: newest first, never more than the cap, a torn last line
// skipped, and compaction keeping exactly the newest.
TEST(Decisions, FileIsCappedNewestFirst) {
  testing::TempDir dir;
  // Cap 10. The state subdirectory does not exist yet, and loading before any append gives an
  // empty list.
  auto list = FileDecisions(dir / "state/decisions.jsonl", 10);
  EXPECT_TRUE(list->Load(5)->empty());  // no file yet
  // Five batches of three write p0 through p14. The cap keeps p14 down to p5, newest first.
  for (int batch = 0; batch < 5; ++batch) {
    std::vector<std::string> lines;
    for (int i = 0; i < 3; ++i) lines.push_back(EncodeDecision(decision(batch * 3 + i)));
    ASSERT_TRUE((list->Append(lines)).ok());
  }
  Result<std::vector<std::string>> got = list->Load(100);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 10u);
  for (size_t i = 0; i < got->size(); ++i) EXPECT_EQ(DecodeDecision((*got)[i])->package, "p" + std::to_string(14 - i));
  EXPECT_EQ(list->Load(2)->size(), 2u);
  {
    std::ofstream torn(dir / "state/decisions.jsonl", std::ios::app);
    // A last line with no newline must be skipped, leaving p14 the newest.
    torn << "{\"time\":99";
  }
  EXPECT_EQ(DecodeDecision(list->Load(1)->at(0))->package, "p14");
  // The file never grows past the cap and a tenth.
  size_t lines = 0;
  for (char c : testing::ReadAll(dir / "state/decisions.jsonl")) lines += c == '\n';
  // A cap of 10 plus a tenth allows at most 11 lines.
  EXPECT_LE(lines, 11u);
}

// The page's reader keeps the lines it has read and reads only what was
// appended since; a file compacted or replaced by another process is read
// again, even when the new one has the old one's inode and no fewer bytes.
TEST(Decisions, ReaderFollowsAnotherWriter) {
  testing::TempDir dir;
  const std::string path = dir / "decisions.jsonl";
  auto writer = FileDecisions(path, 10);
  // Two store objects on one path stand for a writer process and a separate reader process.
  auto reader = FileDecisions(path, 10);
  auto newest = [&](size_t n) {
    std::vector<std::string> names;
    Result<std::vector<std::string>> lines = reader->Load(n);
    EXPECT_TRUE(lines);
    if (lines)
      for (const std::string& l : *lines) names.push_back(DecodeDecision(l)->package);
    return names;
  };
  int next = 0;
  auto append = [&](int n) {
    std::vector<std::string> lines;
    for (int i = 0; i < n; ++i) lines.push_back(EncodeDecision(decision(next++)));
    ASSERT_TRUE(writer->Append(lines).ok());
  };
  append(3);
  EXPECT_EQ(newest(5), (std::vector<std::string>{"p2", "p1", "p0"}));
  append(2);
  EXPECT_EQ(newest(2), (std::vector<std::string>{"p4", "p3"}));
  // 3 + 2 + 7 = 12 lines exceeds 11, so the file is rewritten with p11 down to p2.
  append(7);  // past the cap and a tenth: compacted to the newest ten
  std::vector<std::string> want;
  for (int i = 11; i >= 2; --i) want.push_back("p" + std::to_string(i));
  EXPECT_EQ(newest(100), want);
  Result<size_t> total = reader->Visit(0, [](std::string_view) { return true; });
  ASSERT_TRUE(total);
  EXPECT_EQ(*total, 10u);

  // Written over in place: as long as before, other lines.
  const std::string before = testing::ReadAll(path);
  std::string other;
  for (int i = 90; i < 98; ++i) other += EncodeDecision(decision(i)) + "\n";
  ASSERT_LT(other.size(), before.size());
  // The padding goes two characters before the end, inside the final object ahead of "}\n". The
  // file keeps its size and inode but changes its content, and the reader must still notice.
  other.insert(other.size() - 2, before.size() - other.size(), ' ');  // inside the last object
  {
    std::ofstream out(path, std::ios::in | std::ios::out | std::ios::binary);
    out << other;
  }
  EXPECT_EQ(newest(2), (std::vector<std::string>{"p97", "p96"}));
  // Once the file is removed, the reader must return an empty list rather than the lines it had
  // kept.
  std::filesystem::remove(path);
  EXPECT_TRUE(newest(5).empty());
}

// Recorded faster than written: every decision reaches the list, in order,
// and the list keeps the newest.
TEST(Decisions, RecorderKeepsOrderAndCap) {
  testing::TempDir dir;
  std::shared_ptr<DecisionStore> list = FileDecisions(dir / "d.jsonl", 100);
  Recorder rec(list, "host:8080");
  // 60 and then 90 more make 150 decisions. The cap of 100 keeps p149 down to p50, with no gaps.
  for (int i = 0; i < 60; ++i) rec.Record(decision(i));
  rec.Flush();
  for (int i = 60; i < 150; ++i) rec.Record(decision(i));
  rec.Flush();
  Result<std::vector<std::string>> got = list->Load(1000);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 100u);
  for (size_t i = 0; i < got->size(); ++i) {
    Result<Decision> d = DecodeDecision(got->at(i));
    ASSERT_TRUE(d);
    EXPECT_EQ(d->package, "p" + std::to_string(149 - i));
    // decision(i) sets the proxy to "h:1", but the recorder stamps its own name when it encodes,
    // so "host:8080" must win.
    EXPECT_EQ(d->proxy, "host:8080");
    EXPECT_GT(d->time, 0);
  }
}

TEST(Decisions, RecorderQueuesAndFlushes) {
  testing::TempDir dir;
  std::shared_ptr<DecisionStore> list = FileDecisions(dir / "d.jsonl", 100);
  {
    // There is no Flush here: the destructor alone must write the two queued decisions.
    Recorder rec(list, "host:8080");
    rec.Record(decision(1));
    rec.Record(decision(2));
  }  // what was queued is written when the recorder goes
  Result<std::vector<std::string>> got = list->Load(10);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  // Newest first, so p2, the last one recorded, comes first.
  EXPECT_EQ(DecodeDecision(got->at(0))->package, "p2");
  EXPECT_EQ(DecodeDecision(got->at(0))->proxy, "host:8080");
}

TEST(Decisions, RedisListIsCappedNewestFirst) {
  if (!testing::RedisServer::Available()) GTEST_SKIP() << "redis-server is not installed";
  testing::RedisServer redis;
  ASSERT_TRUE(redis.running());
  Result<std::unique_ptr<DecisionStore>> list = OpenDecisions(redis.url());
  ASSERT_TRUE(list);
  std::vector<std::string> lines;
  // One append of kRecentDecisions + 5 lines must leave exactly kRecentDecisions in the list, with
  // the newest at its head.
  for (int i = 0; i < static_cast<int>(kRecentDecisions) + 5; ++i) lines.push_back(EncodeDecision(decision(i)));
  ASSERT_TRUE(((*list)->Append(lines)).ok());
  EXPECT_EQ(redis.Cli({"LLEN", "quenlatch:decisions"}), std::to_string(kRecentDecisions));
  Result<std::vector<std::string>> got = (*list)->Load(3);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ(DecodeDecision(got->at(0))->package, "p" + std::to_string(kRecentDecisions + 4));
  // With the server gone, Load must fail rather than return an empty list.
  redis.Kill();
  EXPECT_FALSE((*list)->Load(3));
}

}  // namespace
}  // namespace quenlatch::observe
