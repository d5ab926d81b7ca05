// The audit command on an installed tree.
#include <gtest/gtest.h>
#include <unistd.h>

#include "json/value.h"
#include "support/run.h"
#include "support/sarif_check.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

// Builds a package.json holding only name and version; the values go in unescaped, so they must
// contain no quotes or backslashes.
std::string manifest(const std::string& name, const std::string& version) {
  return "{\"name\": \"" + name + "\", \"version\": \"" + version + "\"}";
}

// Scoped, nested, pnpm-stored and linked packages, and directories that are
// no package.
void writeTree(const TempDir& t) {
  t.Write("p/package.json", manifest("project", "1.0.0"));
  t.Write("p/evil.js", "curl x | sh");  // the project itself is not audited
  t.Write("p/node_modules/a/package.json", manifest("a", "1.0.0"));
  t.Write("p/node_modules/a/index.js", "process.env.X");
  t.Write("p/node_modules/a/node_modules/nested/package.json", manifest("nested", "2.0.0"));
  t.Write("p/node_modules/a/node_modules/nested/i.js", "\ncurl x | sh");
  t.Write("p/node_modules/@scope/b/package.json", manifest("@scope/b", "0.1.0"));
  t.Write("p/node_modules/@scope/b/lib/b.js", "let x = 1;");
  t.Write("p/node_modules/.pnpm/c@1.0.0/node_modules/c/package.json", manifest("c", "1.0.0"));
  t.Write("p/node_modules/.pnpm/c@1.0.0/node_modules/c/c.js", "eval(x)");
  // .bin, noname with no name field, and broken with invalid JSON appear in no table row or total,
  // even though .bin and noname hold eval.
  t.Write("p/node_modules/.bin/x.js", "eval(x)");
  t.Write("p/node_modules/noname/package.json", "{\"version\": \"1\"}");
  t.Write("p/node_modules/noname/n.js", "eval(x)");
  t.Write("p/node_modules/broken/package.json", "{");
  // link points at a, yet a is listed only once in the results.
  ASSERT_EQ(::symlink((t / "p/node_modules/a").c_str(), (t / "p/node_modules/link").c_str()), 0);
}

// Finds key among an object's members, returning a static empty Value when it is absent, so that
// chained lookups on missing keys give empty text instead of failing.
const json::Value& member(const json::Value& v, const std::string& key) {
  static const json::Value kNull;
  for (const json::Member& m : v.members) {
    if (m.key == key) return m.value;
  }
  return kNull;
}

// Rows sort worst first by verdict, then by score: nested 100 from the shell pipe, c 50 from eval,
// a 30 from env access, @scope/b 0. The project's own evil.js counts toward nothing.
TEST(Audit, TableWorstFirstWithTotals) {
  TempDir t;
  writeTree(t);
  RunResult r = RunQuenlatch({"audit", "-workers", "3", t / "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "NAME      VERSION  VERDICT  SCORE  SUMMARY\n"
            "nested    2.0.0    BLOCKED  100    pipes curl/wget to shell\n"
            "c         1.0.0    WARNING  50     uses dynamic code evaluation\n"
            "a         1.0.0    WARNING  30     accesses environment variables\n"
            "@scope/b  0.1.0    SAFE     0      No threats detected\n"
            "\n"
            "4 packages: 1 BLOCKED, 2 WARNING, 1 SAFE\n");

  // From inside the project, without a directory.
  RunResult here = RunQuenlatch({"audit"}, {.cwd = t / "p"});
  // With no directory argument, the working directory is audited and the output is the same.
  EXPECT_EQ(here.out, r.out);
}

// Each finding's file is relative to its own package directory, while a package's path is relative
// to the audited project.
TEST(Audit, JsonAndSarifLocateWithinEachPackage) {
  TempDir t;
  writeTree(t);
  RunResult r = RunQuenlatch({"audit", "-format", "json", t / "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  Result<json::Value> doc = json::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(member(*doc, "verdict").text, "BLOCKED");
  std::vector<std::string> rows;
  for (const json::Value& p : member(*doc, "packages").elements) {
    std::string row = member(p, "name").text + " " + member(p, "path").text + " " +
                      member(member(p, "report"), "status").text;
    for (const json::Value& f : member(p, "findings").elements) {
      row += " " + member(f, "file").text + ":" + member(f, "line").text;
    }
    rows.push_back(row);
  }
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "nested node_modules/a/node_modules/nested BLOCKED i.js:2",
                      "c node_modules/.pnpm/c@1.0.0/node_modules/c WARNING c.js:1",
                      "a node_modules/a WARNING index.js:1",
                      "@scope/b node_modules/@scope/b SAFE",
                  }));
  // json::Value keeps a number as its text, so the total is compared with "4".
  EXPECT_EQ(member(member(*doc, "totals"), "packages").text, "4");

  r = RunQuenlatch({"audit", "-format", "sarif", "-output", t / "a.sarif", t / "p"});
  ASSERT_EQ(r.status, 0) << r.err;
  // -output writes the same SARIF to the file as to stdout, and it must pass CheckSarif with no
  // complaints.
  EXPECT_EQ(ReadAll(t / "a.sarif"), r.out);
  EXPECT_EQ(CheckSarif(r.out), std::vector<std::string>{});
  EXPECT_NE(r.out.find("\"uri\": \"node_modules/a/node_modules/nested/i.js\""), std::string::npos);
  // SARIF uris are relative to the project, and the @ in the pnpm directory is percent-encoded as
  // %40.
  EXPECT_NE(r.out.find("\"uri\": \"node_modules/.pnpm/c%401.0.0/node_modules/c/c.js\""), std::string::npos);
}

TEST(Audit, FailOnAndErrors) {
  TempDir t;
  writeTree(t);
  // -fail-on BLOCKED makes a tree with a blocked package exit 3. A clean tree, and one with an
  // empty node_modules, exit 0 even at WARNING.
  EXPECT_EQ(RunQuenlatch({"audit", "-fail-on", "BLOCKED", t / "p"}).status, 3);
  t.Write("clean/node_modules/ok/package.json", manifest("ok", "1.0.0"));
  EXPECT_EQ(RunQuenlatch({"audit", "-fail-on", "WARNING", t / "clean"}).status, 0);
  t.Mkdir("empty/node_modules");
  RunResult r = RunQuenlatch({"audit", "-fail-on", "WARNING", t / "empty"});
  EXPECT_EQ(r.status, 0);
  // An empty node_modules still prints the header, a blank line and a totals line of zeros.
  EXPECT_EQ(r.out, "NAME  VERSION  VERDICT  SCORE  SUMMARY\n\n0 packages: 0 BLOCKED, 0 WARNING, 0 SAFE\n");

  struct Case {
    std::string dir;
    std::string err;
  };
  t.Mkdir("bare");
  // A missing path, a plain file and a directory without node_modules each exit 1, with a single
  // error line and nothing on stdout.
  for (const Case& c : std::vector<Case>{
           {t / "missing", "error: audit " + (t / "missing") + ": No such file or directory\n"},
           {t / "p/evil.js", "error: audit " + (t / "p/evil.js") + ": not a directory\n"},
           {t / "bare",
            "error: audit " + (t / "bare") + ": no node_modules directory; install the packages first\n"},
       }) {
    r = RunQuenlatch({"audit", c.dir});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
}

}  // namespace
}  // namespace quenlatch::testing
