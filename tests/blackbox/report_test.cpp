/*
 * Black-box tests of the report command. Each test writes saved report files, and sometimes
 * findings files, into a temporary directory and runs the binary with that directory as its
 * working directory. It then checks the exit status, stdout and stderr. Reports are looked up as
 * .quenlatch/reports/<id>.json under the working directory. When QUENLATCH_HOME is set, its
 * reports/ subdirectory is used instead and the working directory is not read. Saved findings sit
 * beside the reports in findings/<id>.json.
 */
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
  // The trailing "ignored" argument does not change the result.
  RunResult r = RunQuenlatch({"report", "abc", "ignored"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n  \"report_id\": \"abc\",\n  \"risk\": 85,\n  \"status\": \"\",\n  \"signals\": [],\n"
            "  \"summary\": \"s \\u003c\\u0026\\u003e\"\n}\n");
}

TEST(ReportCommand, FailuresAreNotFound) {
  TempDir t;
  // A risk given as a string does not decode, so "bad" is reported exactly like a missing id.
  t.Write(".quenlatch/reports/bad.json", R"({"risk": "x"})");
  // outside.json lies outside the reports directory. Ids with "..", slashes or a backslash must
  // not reach it, and get the same not-found answer.
  t.Write("outside.json", "{}");
  RunOptions in;
  in.cwd = t.path();
  for (const char* id : {"missing", "bad", "-h", "", "../../outside", "..", "a\\b"}) {
    RunResult r = RunQuenlatch({"report", id}, in);
    EXPECT_EQ(r.status, 1) << id;
    EXPECT_EQ(r.err, "error: report not found\n") << id;
    EXPECT_EQ(r.out, "");
  }
  // With no id at all, the answer is the usage line rather than not found, still with status 1.
  RunResult r = RunQuenlatch({"report"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: quenlatch report <id>\n");
}

TEST(ReportCommand, FormatsShowTheSavedFindings) {
  TempDir t;
  t.Write(".quenlatch/reports/abc.json",
          R"({"report_id": "abc", "risk": 30, "status": "WARNING", "signals": [], "summary": "env"})");
  // findings_omitted of 2 appears in the text output as "2 more not shown" after the count of
  // shown findings.
  t.Write(
      ".quenlatch/findings/abc.json",
      R"({"report_id": "abc", "findings": [{"rule": "EnvAccess", "message": "env", "severity": 30,)"
      R"( "file": "lib/a.js", "line": 3, "column": 7, "excerpt": "x = process.env.A"}], "findings_omitted": 2})");
  t.Write(".quenlatch/reports/old.json",
          R"({"report_id": "old", "risk": 0, "status": "SAFE", "signals": [], "summary": "none"})");
  RunOptions in;
  in.cwd = t.path();
  // Both "-format text" and "--format=json" spellings are accepted before the id.
  RunResult r = RunQuenlatch({"report", "-format", "text", "abc"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "WARNING (Risk: 30): env\n\nlib/a.js:3:7: EnvAccess: env\n    x = process.env.A\n\n"
            "1 finding in 1 file, 2 more not shown\n");
  r = RunQuenlatch({"report", "--format=json", "abc"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"file\": \"lib/a.js\""), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\"findings_omitted\": 2"), std::string::npos) << r.out;
  // The saved status WARNING meets -fail-on WARNING, so the exit is 3 while the SARIF output is
  // still printed.
  r = RunQuenlatch({"report", "-format", "sarif", "-fail-on", "WARNING", "abc"}, in);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("\"uri\": \"lib/a.js\""), std::string::npos) << r.out;
  // A report saved before findings were kept has none; a missing report is
  // not found as always.
  r = RunQuenlatch({"report", "-format", "json", "old"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"findings\": []"), std::string::npos) << r.out;
  r = RunQuenlatch({"report", "-format", "json", "nope"}, in);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: report not found\n");
}

TEST(ReportCommand, StateDirectoryFromTheEnvironment) {
  TempDir t;
  // QUENLATCH_HOME is itself the state directory, so the report sits in home/reports with no
  // .quenlatch component.
  t.Write("home/reports/abc.json", R"({"report_id": "abc", "risk": 1})");
  t.Write("elsewhere/.quenlatch/reports/local.json", R"({"report_id": "local"})");
  RunOptions in;
  in.cwd = t.Mkdir("elsewhere");
  in.extraEnv = {"QUENLATCH_HOME=" + t / "home"};
  RunResult r = RunQuenlatch({"report", "abc"}, in);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\"risk\": 1"), std::string::npos);
  // The directory under the working directory is not consulted then.
  EXPECT_EQ(RunQuenlatch({"report", "local"}, in).status, 1);
}

}  // namespace
}  // namespace quenlatch::testing
