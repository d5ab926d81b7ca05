// The proxy commands, with a fake npm first on PATH that records each
// invocation's arguments one per line (so an empty argument shows) and
// exits with the status written in its directory's "status" file.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "support/http_util.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

const char* kGroupUsage =
    "usage: quenlatch proxy start [flags]\n"
    "       quenlatch proxy run   [flags]  (setup + start + tear)\n"
    "       quenlatch proxy wrap  [flags] -- <npm cmd>\n"
    "       quenlatch proxy setup\n"
    "       quenlatch proxy tear\n";
const char* kConfigured = "npm configured: registry=http proxy=localhost:8080 https-proxy=off\n";
const char* kRestored = "npm config restored to defaults\n";
const std::string kSetupCalls =
    "config\nset\nregistry\nhttp://registry.npmjs.org/\n--\n"
    "config\nset\nproxy\nhttp://localhost:8080\n--\n"
    "config\nset\nhttps-proxy\n\n--\n";
const std::string kTearCalls =
    "config\ndelete\nregistry\n--\nconfig\ndelete\nproxy\n--\nconfig\ndelete\nhttps-proxy\n--\n";

class ProxyCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string npm = dir_.Write("bin/npm",
                                       "#!/bin/sh\n"
                                       "d=$(dirname \"$0\")\n"
                                       "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$d/calls\"; done\n"
                                       "echo -- >> \"$d/calls\"\n"
                                       "exit $(cat \"$d/status\" 2>/dev/null || echo 0)\n");
    ::chmod(npm.c_str(), 0755);
    opts_.cwd = dir_.Mkdir("work");
    opts_.extraEnv = {"PATH=" + dir_ / "bin" + ":/usr/bin:/bin"};
  }

  std::string calls() {
    std::ifstream in(dir_ / "bin/calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void npmExits(int status) { dir_.Write("bin/status", std::to_string(status)); }
  void writeConfig(const std::string& json) { dir_.Write("work/.quenlatch/config.json", json); }
  // An upstream nobody listens on: the commands here never reach it.
  std::string deadUpstream() { return "http://127.0.0.1:" + std::to_string(FreePort()); }

  TempDir dir_;
  RunOptions opts_;
};

TEST_F(ProxyCommand, GroupUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"proxy"}, {"proxy", "Start"}}) {
    RunResult r = RunQuenlatch(args, opts_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kGroupUsage);
  }
}

TEST_F(ProxyCommand, SetupAndTear) {
  RunResult r = RunQuenlatch({"proxy", "setup", "-port", "9000"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kConfigured);
  EXPECT_EQ(calls(), kSetupCalls);
  r = RunQuenlatch({"proxy", "tear"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kRestored);
  EXPECT_EQ(calls(), kSetupCalls + kTearCalls);
}

TEST_F(ProxyCommand, SetupFailsWithoutAWorkingNpmTearDoesNot) {
  npmExits(1);
  RunResult r = RunQuenlatch({"proxy", "setup"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: npm not found or failed\n");
  EXPECT_EQ(calls(), "config\nset\nregistry\nhttp://registry.npmjs.org/\n--\n");

  RunOptions noNpm = opts_;
  noNpm.extraEnv = {"PATH=" + dir_ / "empty"};
  r = RunQuenlatch({"proxy", "setup"}, noNpm);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: npm not found or failed\n");
  r = RunQuenlatch({"proxy", "tear"}, noNpm);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kRestored);
}

TEST_F(ProxyCommand, NpmInTheCurrentDirectoryIsNotPickedUp) {
  const std::string local = dir_.Write("work/npm", "#!/bin/sh\ntouch ran\n");
  ::chmod(local.c_str(), 0755);
  RunOptions dotPath = opts_;
  dotPath.extraEnv = {"PATH=.:" + dir_ / "empty"};
  RunResult r = RunQuenlatch({"proxy", "setup"}, dotPath);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::ifstream(dir_ / "work/ran").good());
}

TEST_F(ProxyCommand, WrapUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"proxy", "wrap", "npm", "install"}, {"proxy", "wrap", "--"}}) {
    RunResult r = RunQuenlatch(args, opts_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usage: quenlatch proxy wrap [flags] -- <npm command>\n");
  }
  EXPECT_EQ(calls(), "");
}

TEST_F(ProxyCommand, WrapRunsTheCommandAndExitsWithItsStatus) {
  const std::string port = std::to_string(FreePort());
  RunResult r = RunQuenlatch({"proxy", "wrap", "-workers", "2", "-port", port, "-upstream", deadUpstream(),
                              "--", "npm", "install", "--", "x"},
                             opts_);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(calls(), kSetupCalls + "install\n--\nx\n--\n" + kTearCalls);
  EXPECT_EQ(r.out, std::string(kConfigured) + kRestored);
  EXPECT_NE(r.err.find(" proxy listening on :" + port + ", upstream http://127.0.0.1:"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" proxy ready \xE2\x80\x94 running npm, stand by...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" npm finished, stopping proxy...\n"), std::string::npos) << r.err;

  r = RunQuenlatch({"proxy", "wrap", "-port", port, "--", "sh", "-c", "read x; echo \"got:$x\"; exit 3"},
                   opts_);
  EXPECT_EQ(r.status, 3);  // and did not hang: standard input is at its end
  EXPECT_EQ(r.out, std::string(kConfigured) + "got:\n" + kRestored);

  r = RunQuenlatch({"proxy", "wrap", "-port", port, "--", "/no/such/program"}, opts_);
  EXPECT_EQ(r.status, 255);  // -1
  EXPECT_EQ(r.out, std::string(kConfigured) + kRestored);
}

TEST_F(ProxyCommand, FlagsMergeOverTheConfigFile) {
  writeConfig(R"({"threshold": 40, "workers": -1, "proxy": {"port": 9100, "upstream": "http://u.example"}})");
  RunResult r = RunQuenlatch({"proxy", "start", "-h"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage of proxy:\n"
            "  -port int\n    \tproxy listen port (default 9100)\n"
            "  -threshold int\n    \toverride block threshold (0 = use engine default 70) (default 40)\n"
            "  -upstream string\n    \tupstream npm registry URL (default \"http://u.example\")\n"
            "  -workers int\n    \tnumber of scan workers (default 4)\n");

  writeConfig(R"({"proxy": {"port": -5}, "threshold": 1.5})");  // not decodable: all defaults
  r = RunQuenlatch({"proxy", "start", "-h"}, opts_);
  EXPECT_NE(r.err.find("(default 8080)"), std::string::npos);
  EXPECT_NE(r.err.find("(default \"https://registry.npmjs.org\")"), std::string::npos);

  writeConfig(R"({"proxy": {"port": 0}})");
  r = RunQuenlatch({"proxy", "start", "-help"}, opts_);
  EXPECT_NE(r.err.find("(default 8080)"), std::string::npos);

  // Zero from the command line is passed on: an ephemeral port.
  Child zero({"proxy", "start", "-port", "0"}, opts_);
  EXPECT_TRUE(zero.WaitForStderr(" proxy listening on :0, upstream https://registry.npmjs.org\n"));
  zero.Signal(SIGINT);
  EXPECT_EQ(zero.Wait().status, 0);

  r = RunQuenlatch({"proxy", "start", "-upstream", "://bad"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid upstream URL: parse \"://bad\": missing protocol scheme\n");
}

TEST_F(ProxyCommand, ConfigFileFromTheStateDirectory) {
  dir_.Write("home/config.json", R"({"proxy": {"port": 9123}})");
  writeConfig(R"({"proxy": {"port": 9100}})");
  RunOptions home = opts_;
  home.extraEnv.push_back("QUENLATCH_HOME=" + dir_ / "home");
  EXPECT_NE(RunQuenlatch({"proxy", "start", "-h"}, home).err.find("(default 9123)"), std::string::npos);
}

TEST_F(ProxyCommand, RunHelpLeavesNpmConfigured) {
  RunResult r = RunQuenlatch({"proxy", "run", "-h"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kConfigured);
  EXPECT_EQ(r.err.rfind("Usage of proxy:\n", 0), 0u);
  EXPECT_EQ(calls(), kSetupCalls);
}

TEST_F(ProxyCommand, StartStopsOnInterrupt) {
  const std::string port = std::to_string(FreePort());
  writeConfig(R"({"proxy": {"port": )" + port + "}}");
  Child c({"proxy", "start", "extra", "-port", "1"}, opts_);  // everything from "extra" on is ignored
  ASSERT_TRUE(c.WaitForStderr(" proxy listening on :" + port + ", upstream https://registry.npmjs.org\n"));
  c.Signal(SIGINT);
  RunResult r = c.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" proxy shutting down...\n"), std::string::npos);
  EXPECT_EQ(calls(), "");  // start leaves npm alone
}

TEST_F(ProxyCommand, RunTearsDownAfterInterruptEvenTwice) {
  Child c({"proxy", "run", "-port", std::to_string(FreePort()), "-upstream", deadUpstream()}, opts_);
  ASSERT_TRUE(
      c.WaitForStderr(" proxy running in background \xE2\x80\x94 Ctrl+C to stop and restore npm config\n"));
  c.Signal(SIGINT);
  c.Signal(SIGINT);
  RunResult r = c.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" stopping proxy...\n"), std::string::npos);
  EXPECT_EQ(r.out, std::string(kConfigured) + kRestored);
  EXPECT_EQ(calls(), kSetupCalls + kTearCalls);
}

TEST_F(ProxyCommand, TakenPortEndsTheProcess) {
  const int free = FreePort();
  const std::string port = std::to_string(free);
  Child first({"proxy", "start", "-port", port}, opts_);
  ASSERT_TRUE(WaitForPort(free));
  RunResult r = RunQuenlatch({"proxy", "start", "-port", port}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" proxy server error: listen tcp :" + port), std::string::npos) << r.err;
}

}  // namespace
}  // namespace quenlatch::testing
