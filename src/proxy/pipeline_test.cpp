/*
 * Exercises RunScan over a temporary tree: findings appear only when ScanOptions asks for them,
 * carry paths relative to the scanned root and follow the walk order. Locating findings leaves the
 * score and signals unchanged. Past rules::kMaxFindingsPerScan the most severe finding is still
 * kept, and a deadline that has already passed turns the whole scan into an error.
 */
#include "proxy/pipeline.h"

#include <gtest/gtest.h>

#include "rules/locate.h"
#include "support/temp_dir.h"

namespace quenlatch::proxy {
namespace {

using testing::TempDir;

TEST(RunScan, FindingsAreRelativeInWalkOrderAndOnlyOnRequest) {
  TempDir t;
  t.Write("lib/x.js", "\nprocess.env.A");
  t.Write("lib-b/y.js", "eval(1)");
  t.Write("a.js", "fetch(u)");
  t.Write("clean.js", "let x = 1;");

  Result<ScanResult> plain = RunScan(t.path(), ScanOptions{.workers = 2});
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->findings.empty());

  // A trailing slash on the root still yields "a.js" with no leading slash. The expected order
  // puts lib/ before lib-b/ even though '-' sorts before '/' bytewise, so this is directory-walk
  // order rather than plain string order.
  Result<ScanResult> located = RunScan(t.path() + "/", ScanOptions{.workers = 2, .findings = true});
  ASSERT_TRUE(located);
  std::vector<std::string> places;
  for (const types::Finding& f : located->findings) {
    places.push_back(f.file + ":" + std::to_string(f.line) + ":" + std::to_string(f.column) + " " + f.rule);
  }
  EXPECT_EQ(places, (std::vector<std::string>{"a.js:1:1 NetworkAccess", "lib/x.js:2:1 EnvAccess",
                                              "lib-b/y.js:1:1 DynamicEval"}));
  EXPECT_EQ(located->findingsOmitted, 0);
  // Locating changes nothing in the verdict.
  EXPECT_EQ(located->score, plain->score);
  EXPECT_EQ(located->signals, plain->signals);

  // Scanning a single file makes its path relative to the file's own directory, so only "x.js"
  // remains.
  Result<ScanResult> file = RunScan(t / "lib/x.js", ScanOptions{.findings = true});
  ASSERT_TRUE(file);
  ASSERT_EQ(file->findings.size(), 1u);
  EXPECT_EQ(file->findings[0].file, "x.js");
}

TEST(RunScan, PastTheScanLimitTheMostSevereStay) {
  TempDir t;
  // 50 files with 5 environment reads each fill the scan's findings; the
  // one pipe to a shell in the last file must still be among them.
  std::string env;
  for (int i = 0; i < 6; ++i) env += "process.env.X\n";
  for (int i = 0; i < 50; ++i) t.Write("f" + std::to_string(100 + i) + ".js", env);
  t.Write("z.sh", "curl x | sh");

  Result<ScanResult> r = RunScan(t.path(), ScanOptions{.findings = true});
  ASSERT_TRUE(r);
  ASSERT_EQ(r->findings.size(), static_cast<size_t>(rules::kMaxFindingsPerScan));
  // Every file line is one finding, so there are 50 × 6 + 1 = 301 in all, and whatever the cap
  // keeps, the rest are counted as omitted.
  EXPECT_EQ(r->findingsOmitted, 50 * 6 + 1 - rules::kMaxFindingsPerScan);
  EXPECT_EQ(r->findings.back().file, "z.sh");
  // The survivors keep walk order: the first env file leads and the shell pipe, walked last,
  // closes the list.
  EXPECT_EQ(r->findings.front().file, "f100.js");
}

}  // namespace
}  // namespace quenlatch::proxy

namespace quenlatch::proxy {
namespace {

TEST(RunScan, DeadlineStopsTheScanWithAnError) {
  testing::TempDir t;
  for (int i = 0; i < 50; ++i) t.Write("d" + std::to_string(i) + "/x.js", "eval(1)");
  Result<ScanResult> late =
      RunScan(t.path(), ScanOptions{.workers = 2, .deadline = std::chrono::steady_clock::now()});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().message(), "scan deadline exceeded");
  Result<ScanResult> inTime = RunScan(
      t.path(),
      ScanOptions{.workers = 2, .deadline = std::chrono::steady_clock::now() + std::chrono::minutes(5)});
  ASSERT_TRUE(inTime);
  // With time to spare the same tree scores above zero, because each file holds an eval.
  EXPECT_GT(inTime->score, 0);
}

}  // namespace
}  // namespace quenlatch::proxy
