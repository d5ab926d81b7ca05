// quenlatch doctor against a fake npm, a fake registry and a real proxy,
// all on 127.0.0.1.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "support/http_util.h"
#include "support/run.h"
#include "support/temp_dir.h"
#include "support/zip.h"

namespace quenlatch::testing {
namespace {

class Doctor : public ::testing::Test {
 protected:
  // SetUp puts the temp bin directory ahead of /usr/bin and /bin, so a fake npm written by npmSays
  // shadows any real one. The registry answers every request with 404, and the first test still
  // expects the doctor to report it as answering ("answers (status 404)").
  void SetUp() override {
    opts_.cwd = dir_.Mkdir("work");
    opts_.extraEnv = {"PATH=" + dir_ / "bin" + ":/usr/bin:/bin"};
    registry_ =
        std::make_unique<TestServer>([](http::ResponseWriter& w, http::Request&) { w.WriteHeader(404); });
    // upstream_ reads the server's port, so the registry has to be created before this line.
    upstream_ = "http://127.0.0.1:" + std::to_string(registry_->port());
  }
  // A fake npm that answers "config get" with the given settings.
  void npmSays(const std::string& registry, const std::string& proxy) {
    // The script switches on its third argument, so `npm config get registry` prints the first
    // value and `npm config get proxy` the second, while any other call prints nothing. Both
    // values are pasted between single quotes. The second test passes "null" as the proxy and
    // expects the doctor to say "no proxy".
    const std::string npm = dir_.Write("bin/npm",
                                       "#!/bin/sh\n"
                                       "case \"$3\" in\n"
                                       "  registry) echo '" +
                                           registry +
                                           "' ;;\n"
                                           "  proxy) echo '" +
                                           proxy +
                                           "' ;;\n"
                                           "esac\n");
    ::chmod(npm.c_str(), 0755);
  }
  // Loads a one-record archive through `feed update -file`, so the doctor's feed check sees "1
  // records". The ASSERT_EQ here returns only from this helper, not from the calling test.
  void feedUpdate() {
    const std::string zip = dir_.Write(
        "all.zip", Zip({{"MAL-1.json", R"({"id":"MAL-1","affected":[{"package":{"name":"evil"}}]})"}}));
    ASSERT_EQ(RunQuenlatch({"feed", "update", "-file", zip}, opts_).status, 0);
  }

  TempDir dir_;
  RunOptions opts_;
  std::unique_ptr<TestServer> registry_;
  std::string upstream_;
};

// This is the path where every check passes: a loaded feed, a proxy on a free port in front of the
// 404 registry, npm's proxy setting pointed at it, and a config whose upstream matches.
TEST_F(Doctor, AllWellWithARunningProxy) {
  feedUpdate();
  const int port = FreePort();
  // The proxy runs with opts_, so it shares the work directory, and with it the feed, with the
  // doctor run below.
  Child proxy({"proxy", "start", "-port", std::to_string(port), "-upstream", upstream_}, opts_);
  ASSERT_TRUE(WaitForPort(port));
  npmSays("http://registry.npmjs.org/", "http://127.0.0.1:" + std::to_string(port));
  // Only left-pad is allowed, so the built-in test package is not on the allow-list and the
  // running proxy is expected to refuse it.
  dir_.Write("work/.quenlatch/config.json",
             R"({"allow": ["left-pad"], "proxy": {"upstream": ")" + upstream_ + "\"}}");

  RunResult r = RunQuenlatch({"doctor"}, opts_);
  EXPECT_EQ(r.status, 0) << r.out;
  const std::vector<std::string> want = {"ok       npm: ",
                                         "ok       config: ",
                                         "ok       state: ",
                                         "ok       upstream: " + upstream_ + " answers (status 404)",
                                         "ok       feed: 1 records, updated ",
                                         "ok       refusal: the proxy at http://127.0.0.1:" +
                                             std::to_string(port) + " refused the built-in test package"};
  // at carries over from one search to the next, so each expected line must appear after the one
  // before it. Once a line is missing, at is npos and every later search fails as well.
  size_t at = 0;
  for (const std::string& line : want) {
    at = r.out.find(line, at);
    EXPECT_NE(at, std::string::npos) << line << "\n" << r.out;
  }
  // Stopping the proxy with SIGINT yields its log, and a BLOCKED line for the test package there
  // shows that the doctor's refusal check reached this proxy.
  proxy.Signal(SIGINT);
  const std::string err = proxy.Wait().err;
  EXPECT_NE(err.find(" [quenlatch-refusal-test] BLOCKED risk=100 files="), std::string::npos) << err;
}

// Each failing check is expected to end with "; fix: ", and any failure makes the doctor exit 1.
// The state check still passes because .quenlatch is writable.
TEST_F(Doctor, EachProblemNamesAFix) {
  npmSays("https://registry.npmjs.org/", "null");
  // "treshold" is expected to be reported as an unknown key, and "*" as not a package name, both
  // on the single config problem line.
  dir_.Write("work/.quenlatch/config.json", R"({"allow": ["*"], "treshold": 50})");
  // Nothing is started on this port, so it serves as a closed endpoint for the upstream here and
  // for npm's proxy below.
  const int dead = FreePort();
  RunResult r = RunQuenlatch({"doctor", "-upstream", "http://127.0.0.1:" + std::to_string(dead)}, opts_);
  EXPECT_EQ(r.status, 1);
  for (const char* line :
       {"problem  npm: not pointed at a proxy (registry https://registry.npmjs.org/, no proxy); fix: ",
        "problem  config: .quenlatch/config.json: unknown key \"treshold\", config: allow entry \"*\" "
        "ignored: "
        "not a package name; fix: ",
        "ok       state: .quenlatch is writable\n", "problem  upstream: http://127.0.0.1:",
        "problem  feed: no known-malicious list; fix: run `quenlatch feed update`\n",
        "problem  refusal: no proxy to test; fix: "}) {
    // Each line is searched from the start of the output, so unlike the first test, order is not
    // checked here.
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  }

  // npm pointed at a proxy that is not running.
  npmSays("http://registry.npmjs.org/", "http://127.0.0.1:" + std::to_string(dead));
  r = RunQuenlatch({"doctor"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("problem  npm: proxy http://127.0.0.1:" + std::to_string(dead) + " does not answer ("),
            std::string::npos)
      << r.out;

  // A proxy that lets the test package through is a problem too.
  const int port = FreePort();
  // Allowing the test package by name makes the proxy let it through, which the doctor must flag
  // with status 200.
  dir_.Write("work/.quenlatch/config.json", R"({"allow": ["quenlatch-refusal-test"]})");
  Child proxy({"proxy", "start", "-port", std::to_string(port), "-upstream", upstream_}, opts_);
  ASSERT_TRUE(WaitForPort(port));
  // -proxy names the proxy directly, and the expected message echoes the URL with its trailing
  // slash.
  r = RunQuenlatch({"doctor", "-proxy", "http://127.0.0.1:" + std::to_string(port) + "/"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("problem  refusal: the proxy at http://127.0.0.1:" + std::to_string(port) +
                       "/ did not refuse the built-in test package (status 200); fix: "),
            std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace quenlatch::testing
