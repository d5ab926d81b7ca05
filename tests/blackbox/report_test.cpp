#include <gtest/gtest.h>

#include "support/run.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

TEST(ReportCommand, PrintsTheSavedReportReencoded) {
  TempDir t;
  t.Write(".quenlatch/reports/abc.json",
          R"({"summary": "s <&>", "extra": true, "risk": 85, "report_id": "abc", "signals": []})");
  RunOptions in;
  in.cwd = t.path();
  RunResult r = RunQuenlatch({"report", "abc", "ignored"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n  \"report_id\": \"abc\",\n  \"risk\": 85,\n  \"status\": \"\",\n  \"signals\": [],\n"
            "  \"summary\": \"s \\u003c\\u0026\\u003e\"\n}\n");
}

TEST(ReportCommand, FailuresAreNotFound) {
  TempDir t;
  t.Write(".quenlatch/reports/bad.json", R"({"risk": "x"})");
  t.Write("outside.json", "{}");
  RunOptions in;
  in.cwd = t.path();
  for (const char* id : {"missing", "bad", "-h", "", "../../outside", "..", "a\\b"}) {
    RunResult r = RunQuenlatch({"report", id}, in);
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.err, "error: report not found\n") << id;
    EXPECT_EQ(r.out, "");
  }
  RunResult r = RunQuenlatch({"report"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: quenlatch report <id>\n");
}

}  // namespace
}  // namespace quenlatch::testing
