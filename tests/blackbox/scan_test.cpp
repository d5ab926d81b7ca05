// Runs the built binary as a user would: the dispatcher and the scan command.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "support/run.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

// Exact text printed on stderr for any command word the dispatcher does not know.
const char* kUsage =
    "usage: quenlatch <command> [flags]\n"
    "commands:\n"
    "  scan <path>   scan a package directory\n"
    "  proxy start   start the proxy server\n"
    "  proxy run     setup + start + teardown on exit\n"
    "  proxy wrap    setup + proxy + npm install + teardown\n"
    "  proxy setup   configure npm to use the proxy\n"
    "  proxy tear    restore npm config to defaults\n"
    "  api start     start the API server\n"
    "  report <id>   fetch a scan report\n"
    "  audit [dir]   scan every package installed under dir/node_modules\n"
    "                (-lockfile FILE: judge what a lockfile resolves, fetched but not installed)\n"
    "  diff OLD NEW  what a lockfile change adds, judged (-git REF: against a revision)\n"
    "  version       print the version\n"
    "  feed update   fetch the list of known malicious packages (feed status: its age)\n"
    "  doctor        check that the install guard is set up and refuses\n"
    "  store push    share this machine's allow and known-malicious lists with a fleet\n"
    "  store status  show what a fleet's shared store holds\n";

// No arguments, a wrong-case "Scan", an empty word, "help", "-h" and "--help" all give this usage
// with status 1.
TEST(Dispatch, UnknownCommandWordsPrintTheUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{}, {"Scan"}, {""}, {"help"}, {"-h"}, {"--help"}}) {
    RunResult r = RunQuenlatch(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kUsage);
    EXPECT_EQ(r.out, "");
  }
}

TEST(ScanCommand, UsageAndFlagErrors) {
  RunResult r = RunQuenlatch({"scan"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: quenlatch scan <path>\n");
  // Flags alone do not count as a path, so this is still a usage error.
  r = RunQuenlatch({"scan", "-workers", "2"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "usage: quenlatch scan <path>\n");

  // Flags are listed alphabetically. An undefined flag prints the listing after its message with
  // status 2, while -help prints it alone with status 0.
  const std::string listing =
      "Usage of scan:\n"
      "  -color string\n    \tcolour text output: auto, always or never (default \"auto\")\n"
      "  -fail-on string\n    \texit with status 3 when the verdict is at least WARNING or BLOCKED\n"
      "  -format string\n    \toutput format: text, json or sarif\n"
      "  -output string\n    \twrite report to file\n"
      "  -profile string\n    \tdetection profile: standard or precise (default \"standard\")\n"
      "  -workers int\n    \tnumber of concurrent workers (default 4)\n";
  r = RunQuenlatch({"scan", "-bogus", "x"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "flag provided but not defined: -bogus\n" + listing);
  r = RunQuenlatch({"scan", "-help"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, listing);
}

TEST(ScanCommand, PipeGetsJustTheReport) {
  TempDir pkg;
  pkg.Write("index.js", "const h = process.env.HOME;\nfetch('http://x.io/a')\n");
  pkg.Write("node_modules/dep/i.js", "curl x | sh");
  // -workers 0 is accepted. The node_modules file is ignored, so only index.js's environment read
  // and fetch count.
  RunResult r = RunQuenlatch({"scan", "-workers", "0", pkg.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out.find('\033'), std::string::npos);
  EXPECT_EQ(r.out.rfind("{\n  \"report_id\": \"", 0), 0u) << r.out;
  // The two 30-severity signals give risk 85 and BLOCKED, not their sum of 60.
  EXPECT_NE(r.out.find("\"risk\": 85,\n  \"status\": \"BLOCKED\",\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 2), "}\n");
}

TEST(ScanCommand, TerminalGetsAColouredVerdictLine) {
  TempDir pkg;
  pkg.Write("a.js", "process.env.X; fetch(u)");
  RunOptions onTerminal;
  onTerminal.terminal = true;
  RunResult r = RunQuenlatch({"scan", pkg.path()}, onTerminal);
  ASSERT_EQ(r.status, 0) << r.err;
  // The terminal turns "\n" into "\r\n".
  EXPECT_EQ(r.out.rfind("\033[31mBLOCKED\033[0m (Risk: 85)\r\n{\r\n", 0), 0u) << r.out;
}

TEST(ScanCommand, NothingScannableIsAnErrorNotASafeVerdict) {
  TempDir t;
  t.Write("README.md", "# hi");
  // 1048577 bytes is 1 MiB plus one byte, just over the size limit.
  t.Write("big.js", std::string(1048577, ';'));
  t.Mkdir("real");
  // A symlink to a directory and a FIFO named like a script, both refused with the messages below.
  ASSERT_EQ(::symlink((t / "real").c_str(), (t / "link").c_str()), 0);
  ASSERT_EQ(::mkfifo((t / "pipe.js").c_str(), 0644), 0);
  struct Case {
    std::string path;
    std::string err;
  };
  // Each path gives status 1, its own message on stderr and empty stdout, instead of a report.
  const std::vector<Case> cases = {
      {t / "missing", "error: scan " + (t / "missing") + ": No such file or directory\n"},
      {t / "README.md", "error: scan " + (t / "README.md") + ": not a scannable file or tarball\n"},
      {t / "big.js", "error: scan " + (t / "big.js") + ": larger than 1 MiB, not scanned\n"},
      {t / "pipe.js", "error: scan " + (t / "pipe.js") + ": not a scannable file or tarball\n"},
      {t / "link",
       "error: scan " + (t / "link") + ": a link to a directory is not followed; name the directory\n"},
  };
  for (const Case& c : cases) {
    RunResult r = RunQuenlatch({"scan", c.path});
    EXPECT_EQ(r.status, 1) << c.path;
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(r.out, "");
  }
  if (::geteuid() != 0) {  // root reads whatever the mode says
    t.Write("closed/a.js", "eval(x)");
    // With mode 0, reading the directory fails with "Permission denied". The mode is put back to
    // 0755 afterwards.
    ASSERT_EQ(::chmod((t / "closed").c_str(), 0), 0);
    RunResult r = RunQuenlatch({"scan", t / "closed"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: scan " + (t / "closed") + ": Permission denied\n");
    ::chmod((t / "closed").c_str(), 0755);
  }
  // An empty directory was scanned: nothing in it is a real SAFE.
  RunResult r = RunQuenlatch({"scan", t / "real"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\"status\": \"SAFE\""), std::string::npos);
}

// QUENLATCH_NO_URING turns batched reads off: the report, findings and
// their order included, is the same either way.
TEST(ScanCommand, PlainReadsGiveTheSameReport) {
  TempDir t;
  for (int i = 0; i < 40; ++i) {
    t.Write("lib" + std::to_string(i % 5) + "/f" + std::to_string(i) + ".js",
            i % 3 ? "fetch('https://x.io/" + std::to_string(i) + "')\n" : "eval(a)\n");
  }
  t.Write("big.js", std::string(300000, ' ') + "require('child_process')\n");
  // `"report_id": "` is 14 characters, so erasing 36 from there removes just the id. The two runs
  // then differ in nothing else.
  auto withoutId = [](std::string report) {
    size_t at = report.find("\"report_id\": \"");
    return at == std::string::npos ? report : report.erase(at + 14, 36);
  };
  RunResult batched = RunQuenlatch({"scan", "-format", "json", t.path()});
  RunOptions plain;
  plain.extraEnv = {"QUENLATCH_NO_URING=1"};
  RunResult unbatched = RunQuenlatch({"scan", "-format", "json", t.path()}, plain);
  ASSERT_EQ(batched.status, 0) << batched.err;
  ASSERT_EQ(unbatched.status, 0) << unbatched.err;
  EXPECT_EQ(withoutId(batched.out), withoutId(unbatched.out));
  EXPECT_NE(batched.out.find("child_process"), std::string::npos) << batched.out;
}

TEST(ScanCommand, OutputFile) {
  TempDir t;
  t.Write("pkg/a.js", "eval(x)");
  RunResult r = RunQuenlatch({"scan", "-output", t / "out.json", t / "pkg"});
  ASSERT_EQ(r.status, 0);
  EXPECT_EQ(ReadAll(t / "out.json"), r.out);

  // After the path the flag is an ignored positional argument.
  r = RunQuenlatch({"scan", t / "pkg", "-output", t / "late.json"});
  EXPECT_EQ(r.status, 0);
  EXPECT_FALSE(std::ifstream(t / "late.json").good());

  // An unwritable output is an error after the report was printed.
  r = RunQuenlatch({"scan", "-output", t / "no/such/dir/o.json", t / "pkg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: open " + (t / "no/such/dir/o.json") + ": No such file or directory\n");
  // eval alone gives WARNING, and that report reached stdout even though writing the file failed.
  EXPECT_NE(r.out.find("WARNING"), std::string::npos);
}

TEST(ScanCommand, ProfileSwitch) {
  // What the standard rules block in ordinary code: an environment read, a
  // URL and a regular-expression call.
  TempDir t;
  t.Write("pkg/package.json", R"({"name":"lib","homepage":"https://example.org/lib"})");
  t.Write("pkg/index.js", "const re = /a/; re.exec(s);\nif (process.env.NODE_ENV === 'test') x();\n");
  auto withoutId = [](std::string report) {
    size_t at = report.find("\"report_id\": \"");
    return at == std::string::npos ? report : report.erase(at + 14, 36);
  };
  RunResult byDefault = RunQuenlatch({"scan", t / "pkg"});
  RunResult standard = RunQuenlatch({"scan", "-profile", "standard", t / "pkg"});
  ASSERT_EQ(byDefault.status, 0);
  EXPECT_EQ(withoutId(standard.out), withoutId(byDefault.out));
  // The default equals -profile standard. The standard rules score this ordinary code 105 and
  // block it.
  EXPECT_NE(byDefault.out.find("\"risk\": 105,\n  \"status\": \"BLOCKED\""), std::string::npos) << byDefault.out;

  // The precise profile finds nothing in the same package: risk 0, SAFE, no signals.
  RunResult precise = RunQuenlatch({"scan", "-profile", "precise", t / "pkg"});
  ASSERT_EQ(precise.status, 0);
  EXPECT_NE(precise.out.find("\"risk\": 0,\n  \"status\": \"SAFE\",\n  \"signals\": [],\n"), std::string::npos)
      << precise.out;

  // A block names the combination that fired.
  t.Write("bad/index.js", "const cp = require('child_process');\ncp['ex' + 'ec']('id');\n");
  precise = RunQuenlatch({"scan", "-profile", "precise", t / "bad"});
  EXPECT_NE(precise.out.find("\"status\": \"BLOCKED\""), std::string::npos) << precise.out;
  EXPECT_NE(precise.out.find("child_process.exec through a computed name"), std::string::npos) << precise.out;

  // An unknown profile exits 1 with its own message, unlike the flag parse errors, which exit 2.
  RunResult bad = RunQuenlatch({"scan", "-profile", "fast", t / "pkg"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "error: invalid profile \"fast\": want standard or precise\n");
}

}  // namespace
}  // namespace quenlatch::testing
