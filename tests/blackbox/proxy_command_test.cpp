// The proxy commands, with a fake npm first on PATH that records each
// invocation's arguments one per line (so an empty argument shows), exits
// with the status written in its directory's "status" file, and keeps the
// keys set with "config set" in its directory's "npmrc" (answering "config
// get" from it without recording the call).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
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
    // The fake npm answers "config get" before it logs anything, so reads of saved values never
    // appear in calls(). A non-zero status still logs the failing call before exiting. A set first
    // drops the key's line and then appends it, so a key that is set again moves to the end of
    // npmrc.
    const std::string npm = dir_.Write("bin/npm", R"(#!/bin/sh
d=$(dirname "$0"); rc="$d/npmrc"; touch "$rc"
st=$(cat "$d/status" 2>/dev/null || echo 0)
if [ "$1 $2" = "config get" ]; then
  [ "$st" = 0 ] || exit "$st"
  if grep -q "^$3=" "$rc"; then grep "^$3=" "$rc" | cut -d= -f2-; else echo null; fi
  exit 0
fi
for a in "$@"; do printf '%s\n' "$a" >> "$d/calls"; done
echo -- >> "$d/calls"
[ "$st" = 0 ] || exit "$st"
if [ "$1 $2" = "config set" ] || [ "$1 $2" = "config delete" ]; then
  grep -v "^$3=" "$rc" > "$rc.new"; mv "$rc.new" "$rc"
  [ "$2" = delete ] || printf '%s=%s\n' "$3" "$4" >> "$rc"
fi
exit 0
)");
    ::chmod(npm.c_str(), 0755);
    // The working directory is work, so writeConfig and the saved-state file both live under
    // work/.quenlatch.
    opts_.cwd = dir_.Mkdir("work");
    // bin comes first so the fake npm is found before any other; /usr/bin and /bin supply sh, grep
    // and cut for the script and for the wrapped commands.
    opts_.extraEnv = {"PATH=" + dir_ / "bin" + ":/usr/bin:/bin"};
  }

  // If the log does not exist yet, the unopened stream yields no characters and this returns "".
  // The tests rely on that to assert that npm was never run.
  std::string calls() {
    std::ifstream in(dir_ / "bin/calls");
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The status file stays in place for the rest of the test, and every later npm call reads it,
  // "config get" included.
  void npmExits(int status) { dir_.Write("bin/status", std::to_string(status)); }
  std::string npmrc() { return ReadAll(dir_ / "bin/npmrc"); }
  // Same as kSetupCalls, but with the proxy port run and wrap actually listen on, which they hand
  // to npm.
  static std::string setupCalls(const std::string& port) {
    return "config\nset\nregistry\nhttp://registry.npmjs.org/\n--\n"
           "config\nset\nproxy\nhttp://localhost:" +
           port + "\n--\nconfig\nset\nhttps-proxy\n\n--\n";
  }
  static std::string configured(const std::string& port) {
    return "npm configured: registry=http proxy=localhost:" + port + " https-proxy=off\n";
  }
  // Writes the configuration file relative to the work directory, where start, run and wrap look
  // for it unless QUENLATCH_HOME points elsewhere.
  void writeConfig(const std::string& json) { dir_.Write("work/.quenlatch/config.json", json); }
  // An upstream nobody listens on: the commands here never reach it.
  std::string deadUpstream() { return "http://127.0.0.1:" + std::to_string(FreePort()); }

  TempDir dir_;
  RunOptions opts_;
};

// Both a bare "proxy" and "Start" with a capital letter end with status 1 and the group usage.
// Subcommand names are therefore matched case-sensitively.
TEST_F(ProxyCommand, GroupUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"proxy"}, {"proxy", "Start"}}) {
    RunResult r = RunQuenlatch(args, opts_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kGroupUsage);
  }
}

// The log is only ever appended to, so after tear the expected log is the setup calls followed by
// the tear calls.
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

// Setup stops at its first failing npm call, so only the registry "config set" shows in the log.
TEST_F(ProxyCommand, SetupFailsWithoutAWorkingNpmTearDoesNot) {
  npmExits(1);
  RunResult r = RunQuenlatch({"proxy", "setup"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "error: npm not found or failed\n");
  EXPECT_EQ(calls(), "config\nset\nregistry\nhttp://registry.npmjs.org/\n--\n");

  // This replaces extraEnv outright. PATH then names a directory that is never created, so no npm
  // can be found at all.
  RunOptions noNpm = opts_;
  noNpm.extraEnv = {"PATH=" + dir_ / "empty"};
  r = RunQuenlatch({"proxy", "setup"}, noNpm);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: npm not found or failed\n");
  // Tear still succeeds and prints the restored line even though npm cannot run.
  r = RunQuenlatch({"proxy", "tear"}, noNpm);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, kRestored);
}

// PATH begins with "." and the working directory holds an executable npm that would create
// work/ran. Status 1 with no marker file shows the "." entry is not used to find npm.
TEST_F(ProxyCommand, NpmInTheCurrentDirectoryIsNotPickedUp) {
  const std::string local = dir_.Write("work/npm", "#!/bin/sh\ntouch ran\n");
  ::chmod(local.c_str(), 0755);
  RunOptions dotPath = opts_;
  dotPath.extraEnv = {"PATH=.:" + dir_ / "empty"};
  RunResult r = RunQuenlatch({"proxy", "setup"}, dotPath);
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(std::ifstream(dir_ / "work/ran").good());
}

// The first case has no "--" and the second has nothing after it. Both must fail before npm is
// touched, so the log stays empty.
TEST_F(ProxyCommand, WrapUsage) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"proxy", "wrap", "npm", "install"}, {"proxy", "wrap", "--"}}) {
    RunResult r = RunQuenlatch(args, opts_);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usage: quenlatch proxy wrap [flags] -- <npm command>\n");
  }
  EXPECT_EQ(calls(), "");
}

// The wrapped command is the fake npm itself. Its call sits between the setup and tear calls. Its
// inner "--" is an argument, so "install\n--\nx\n--\n" is one call with arguments install, --, x.
TEST_F(ProxyCommand, WrapRunsTheCommandAndExitsWithItsStatus) {
  const std::string port = std::to_string(FreePort());
  RunResult r = RunQuenlatch({"proxy", "wrap", "-workers", "2", "-port", port, "-upstream", deadUpstream(),
                              "--", "npm", "install", "--", "x"},
                             opts_);
  // deadUpstream is never contacted, because the fake npm fetches nothing.
  EXPECT_EQ(r.status, 0) << r.err;
  // npm is told the port the proxy really listens on.
  EXPECT_EQ(calls(), setupCalls(port) + "install\n--\nx\n--\n" + kTearCalls);
  EXPECT_EQ(r.out, configured(port) + kRestored);
  EXPECT_NE(r.err.find(" proxy listening on 127.0.0.1:" + port + ", upstream http://127.0.0.1:"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" proxy ready \xE2\x80\x94 running npm, stand by...\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" npm finished, stopping proxy...\n"), std::string::npos) << r.err;

  // The child's "read" gets an empty line at end of input, giving "got:", and its exit status 3
  // becomes wrap's status. Its output lands between the configured and restored lines on wrap's
  // own stdout.
  r = RunQuenlatch({"proxy", "wrap", "-port", port, "--", "sh", "-c", "read x; echo \"got:$x\"; exit 3"},
                   opts_);
  EXPECT_EQ(r.status, 3);  // and did not hang: standard input is at its end
  EXPECT_EQ(r.out, configured(port) + "got:\n" + kRestored);
}

TEST_F(ProxyCommand, WrapStartsWhatAShellWouldAndNamesWhatItCannot) {
  // A launcher without "#!" runs under /bin/sh, as execvp would run it.
  const std::string launcher = dir_.Write("bin/launcher", "echo \"launched $1\"\nexit 4\n");
  ::chmod(launcher.c_str(), 0755);
  const std::string port = std::to_string(FreePort());
  // "a b" reaches the launcher as a single $1, so the arguments are passed on without being split
  // again.
  RunResult r = RunQuenlatch({"proxy", "wrap", "-port", port, "--", "launcher", "a b"}, opts_);
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.out, configured(port) + "launched a b\n" + kRestored);

  // Executable in the working directory; if wrap ever ran it, work/ran would appear.
  dir_.Write("work/here", "#!/bin/sh\ntouch ran\n");
  ::chmod((dir_ / "work/here").c_str(), 0755);
  const std::string plain = dir_.Write("plain.txt", "x");
  struct Case {
    std::string program;
    std::string error;
  };
  // Each failure exits 127 with its own wording. A missing absolute path reports the system error,
  // a bare name not on PATH says so, and the plain text file gives "Permission denied". Each case
  // still prints the configured and restored lines.
  for (const Case& c : std::vector<Case>{
           {"/no/such/program", "error: cannot run /no/such/program: No such file or directory\n"},
           {"no-such-program", "error: cannot run no-such-program: not found on PATH\n"},
           {"here", "error: cannot run here: not found on PATH\n"},  // never the working directory
           {plain, "error: cannot run " + plain + ": Permission denied\n"},
       }) {
    r = RunQuenlatch({"proxy", "wrap", "-port", port, "--", c.program}, opts_);
    EXPECT_EQ(r.status, 127) << c.program;
    EXPECT_NE(r.err.find(c.error), std::string::npos) << r.err;
    EXPECT_EQ(r.out, configured(port) + kRestored);  // torn down all the same
  }
  EXPECT_FALSE(std::ifstream(dir_ / "work/ran").good());
}

// The seeded npmrc already has registry and proxy, which setup must save to npm-saved.json before
// overwriting them.
TEST_F(ProxyCommand, SetupSavesWhatItReplacesAndTearPutsItBack) {
  dir_.Write("bin/npmrc", "registry=https://npm.corp.example/\nproxy=http://corp.example:3128/\nother=1\n");
  RunResult r = RunQuenlatch({"proxy", "setup"}, opts_);
  EXPECT_EQ(r.out, kConfigured);
  // A second set-up before any tear-down must not save the proxy's own values.
  RunQuenlatch({"proxy", "setup"}, opts_);
  EXPECT_TRUE(std::ifstream(dir_ / "work/.quenlatch/npm-saved.json").good());
  r = RunQuenlatch({"proxy", "tear"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "npm config restored to its earlier values\n");
  // The fake npm moves each re-set key to the end, hence "other=1" first. https-proxy had no
  // earlier value, so tear deletes it instead of restoring it.
  EXPECT_EQ(npmrc(), "other=1\nregistry=https://npm.corp.example/\nproxy=http://corp.example:3128/\n");
  EXPECT_FALSE(std::ifstream(dir_ / "work/.quenlatch/npm-saved.json").good());
  // Nothing saved any more: the keys are deleted, as without a saved state.
  r = RunQuenlatch({"proxy", "tear"}, opts_);
  EXPECT_EQ(r.out, kRestored);
  // With the saved file gone, the second tear deletes all three keys and leaves only the unrelated
  // "other=1".
  EXPECT_EQ(npmrc(), "other=1\n");
}

// Threshold 40, port 9100 and the upstream from the file become the flag defaults shown by -h.
// Workers -1 is not taken, so the default stays 4.
TEST_F(ProxyCommand, FlagsMergeOverTheConfigFile) {
  writeConfig(R"({"threshold": 40, "workers": -1, "proxy": {"port": 9100, "upstream": "http://u.example"}})");
  RunResult r = RunQuenlatch({"proxy", "start", "-h"}, opts_);
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage of proxy:\n"
            "  -listen string\n    \taddress to listen on: an IP address, or 0.0.0.0 or :: for every "
            "interface (default localhost: 127.0.0.1 and ::1)\n"
            "  -log-format string\n    \tlog line format: text or json (default text)\n"
            "  -metrics\n    \tserve Prometheus metrics at /metrics\n"
            "  -min-age string\n    \tserve and fetch only releases at least this old, e.g. 72h or 3d "
            "(overrides the configuration's trust)\n"
            "  -port int\n    \tproxy listen port (default 9100)\n"
            "  -profile string\n    \tdetection profile: standard or precise (default \"standard\")\n"
            "  -store string\n    \twhere verdicts and reports are kept: file, or "
            "redis://[user:password@]host:port[/db]\n"
            "  -threshold int\n    \toverride block threshold (0 = use engine default 70) (default 40)\n"
            "  -token-file string\n    \tfile holding the bearer token the page's data and metrics need (mode 600)\n"
            "  -ui\n    \tserve the operator's page at /ui/ and record recent decisions\n"
            "  -upstream string\n    \tupstream npm registry URL (default \"http://u.example\")\n"
            "  -workers int\n    \tnumber of scan workers (default 4)\n");

  // One field that fails to decode discards the whole file, so port and upstream fall back to 8080
  // and the public registry.
  writeConfig(R"({"proxy": {"port": -5}, "threshold": 1.5})");  // not decodable: all defaults
  r = RunQuenlatch({"proxy", "start", "-h"}, opts_);
  EXPECT_NE(r.err.find("(default 8080)"), std::string::npos);
  EXPECT_NE(r.err.find("(default \"https://registry.npmjs.org\")"), std::string::npos);

  // A port of 0 in the file counts as unset and gives 8080. "-help" behaves like "-h".
  writeConfig(R"({"proxy": {"port": 0}})");
  r = RunQuenlatch({"proxy", "start", "-help"}, opts_);
  EXPECT_NE(r.err.find("(default 8080)"), std::string::npos);

  // Zero from the command line is passed on: an ephemeral port, which the
  // listen line names once it is bound.
  Child zero({"proxy", "start", "-port", "0"}, opts_);
  // Waiting for the end of the listen line guarantees the whole line, port included, is already in
  // Stderr().
  ASSERT_TRUE(zero.WaitForStderr(", upstream https://registry.npmjs.org\n"));
  const std::string prefix = " proxy listening on 127.0.0.1:";
  const size_t at = zero.Stderr().find(prefix);
  ASSERT_NE(at, std::string::npos) << zero.Stderr();
  const int bound = std::atoi(zero.Stderr().c_str() + at + prefix.size());
  EXPECT_GT(bound, 0) << zero.Stderr();
  EXPECT_TRUE(CanConnect("127.0.0.1", bound)) << zero.Stderr();
  // start treats SIGINT as a normal stop and exits 0.
  zero.Signal(SIGINT);
  EXPECT_EQ(zero.Wait().status, 0);

  // The upstream URL is checked before the server starts, and a bad one gives status 1 with the
  // parse error.
  r = RunQuenlatch({"proxy", "start", "-upstream", "://bad"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid upstream URL: parse \"://bad\": missing protocol scheme\n");
}

// The key matches case-insensitively ("Profile"). A non-string profile falls back to standard
// while the port still decodes as 9100. A threshold of 1.5 breaks decoding of the whole file, so
// both defaults return.
TEST_F(ProxyCommand, ProfileComesFromTheConfigFileOrTheFlag) {
  // The profile key is read beside the others and never changes them; a
  // value that is not a string is no profile.
  struct Case {
    std::string config;
    std::string profileDefault;
    std::string portDefault;
  };
  std::vector<Case> cases = {
      {R"({"profile": "precise", "proxy": {"port": 9100}})", "precise", "9100"},
      {R"({"Profile": "precise"})", "precise", "8080"},
      {R"({"profile": 7, "proxy": {"port": 9100}})", "standard", "9100"},
      {R"({"profile": "precise", "threshold": 1.5})", "standard", "8080"},  // the file does not decode
  };
  for (const Case& c : cases) {
    writeConfig(c.config);
    RunResult r = RunQuenlatch({"proxy", "start", "-h"}, opts_);
    EXPECT_NE(r.err.find("(default \"" + c.profileDefault + "\")"), std::string::npos) << c.config << r.err;
    EXPECT_NE(r.err.find("(default " + c.portDefault + ")"), std::string::npos) << c.config;
  }
  // An unknown profile in the file is rejected when start actually runs.
  writeConfig(R"({"profile": "fast"})");
  RunResult r = RunQuenlatch({"proxy", "start"}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "error: invalid profile \"fast\": want standard or precise\n");
  // The flag overrides the file.
  r = RunQuenlatch({"proxy", "start", "-profile", "precise", "-h"}, opts_);
  EXPECT_EQ(r.status, 0);
}

TEST_F(ProxyCommand, ListenAddressFromTheFlagOrTheConfigFile) {
  // "listen" is read on its own: the other keys decode as without it, and
  // the flag wins over it (a bad value in the file included).
  const std::string outside = NonLoopbackAddress(AF_INET);
  struct Case {
    std::string config;
    std::vector<std::string> flags;
    std::string line;  // the address in the listen line, before the port
    bool reachableOutside;
  };
  for (const Case& c : std::vector<Case>{
           {"{}", {}, "127.0.0.1:", false},
           {R"({"listen": "0.0.0.0", "threshold": 10})", {}, ":", true},
           {R"({"Listen": "::"})", {}, ":", true},
           {R"({"listen": "0.0.0.0"})", {"-listen", "127.0.0.1"}, "127.0.0.1:", false},
           {R"({"listen": 7})", {"-listen", "0.0.0.0"}, ":", true},
           {R"({"listen": "", "proxy": {"port": 1}})", {}, "127.0.0.1:", false},
       }) {
    writeConfig(c.config);
    const std::string port = std::to_string(FreePort());
    std::vector<std::string> args = {"proxy", "start", "-port", port};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Child proxy(args, opts_);
    ASSERT_TRUE(proxy.WaitForStderr(" proxy listening on " + c.line + port + ", upstream ")) << c.config;
    // The listen line may be printed before connections are accepted, so the port is probed before
    // testing reachability.
    ASSERT_TRUE(WaitForPort(std::stoi(port))) << c.config;
    if (!outside.empty()) {
      EXPECT_EQ(CanConnect(outside, std::stoi(port)), c.reachableOutside) << c.config;
    }
    proxy.Signal(SIGINT);
    EXPECT_EQ(proxy.Wait().status, 0);
  }
  // The listen key does not disturb how the other keys decode, so the port default is still 9100.
  writeConfig(R"({"listen": "0.0.0.0", "proxy": {"port": 9100}})");
  EXPECT_NE(RunQuenlatch({"proxy", "start", "-h"}, opts_).err.find("(default 9100)"), std::string::npos);

  // Error messages name the file by its path relative to the work directory.
  const std::string config = std::filesystem::path(".quenlatch/config.json").string();
  // Without a -listen flag, a bad listen value in the file is fatal and names the file. rfind(err,
  // 0) == 0 checks for a prefix, so the second case's text after the address is left open.
  for (const auto& [text, err] : std::vector<std::pair<std::string, std::string>>{
           {R"({"listen": 7})",
            "error: " + config + ": json: cannot unmarshal number into field listen of type string\n"},
           {R"({"listen": "my.host"})", "error: " + config + ": invalid listen address \"my.host\": "},
       }) {
    writeConfig(text);
    RunResult r = RunQuenlatch({"proxy", "start", "-port", "0"}, opts_);
    EXPECT_EQ(r.status, 1) << text;
    EXPECT_EQ(r.err.rfind(err, 0), 0u) << r.err;
  }
}

// The config.json under QUENLATCH_HOME wins over the one in work/.quenlatch, giving 9123 rather
// than 9100.
TEST_F(ProxyCommand, ConfigFileFromTheStateDirectory) {
  dir_.Write("home/config.json", R"({"proxy": {"port": 9123}})");
  writeConfig(R"({"proxy": {"port": 9100}})");
  RunOptions home = opts_;
  home.extraEnv.push_back("QUENLATCH_HOME=" + dir_ / "home");
  EXPECT_NE(RunQuenlatch({"proxy", "start", "-h"}, home).err.find("(default 9123)"), std::string::npos);
}

TEST_F(ProxyCommand, EarlyEndsOfRunAndWrapLeaveNpmAlone) {
  const int taken = FreePort();
  Child holder({"proxy", "start", "-port", std::to_string(taken)}, opts_);
  ASSERT_TRUE(WaitForPort(taken));
  struct Case {
    std::vector<std::string> flags;
    int status;
    std::string err;
  };
  for (const Case& c : std::vector<Case>{
           {{"-h"}, 0, "Usage of proxy:\n"},
           {{"-port", "x"}, 2, "invalid value \"x\" for flag -port"},
           {{"-upstream", "://bad"}, 1, "error: invalid upstream URL"},
           {{"-listen", "127.0.0.1:80"}, 1, "error: invalid listen address \"127.0.0.1:80\""},
           {{"-listen", "::1"},
            1,
            "error: -listen ::1: run and wrap point npm at 127.0.0.1, which this address does not cover\n"},
           {{"-port", std::to_string(taken)}, 1, "proxy server error: listen tcp"},
       }) {
    for (const char* sub : {"run", "wrap"}) {
      std::vector<std::string> args = {"proxy", sub};
      args.insert(args.end(), c.flags.begin(), c.flags.end());
      // wrap needs a command after "--", or its own usage error would fire before the case under
      // test.
      if (std::string(sub) == "wrap") args.insert(args.end(), {"--", "true"});
      RunResult r = RunQuenlatch(args, opts_);
      EXPECT_EQ(r.status, c.status) << sub << " " << c.flags[0];
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  EXPECT_EQ(calls(), "");
}

// Everything from "extra" on is ignored, "-port 1" included, so the port comes from the file. Each
// of SIGINT, SIGTERM and SIGHUP ends start with status 0.
TEST_F(ProxyCommand, StartStopsOnInterruptTerminateAndHangup) {
  const std::string port = std::to_string(FreePort());
  writeConfig(R"({"proxy": {"port": )" + port + "}}");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    Child c({"proxy", "start", "extra", "-port", "1"}, opts_);  // everything from "extra" on is ignored
    ASSERT_TRUE(
        c.WaitForStderr(" proxy listening on 127.0.0.1:" + port + ", upstream https://registry.npmjs.org\n"));
    c.Signal(sig);
    RunResult r = c.Wait();
    EXPECT_EQ(r.status, 0) << sig << r.err;
    EXPECT_NE(r.err.find(" proxy shutting down...\n"), std::string::npos);
  }
  EXPECT_EQ(calls(), "");  // start leaves npm alone
}

// The background line is awaited so the signal arrives after setup. The second signal must not cut
// the teardown short: all three deletes are still logged.
TEST_F(ProxyCommand, RunTearsDownAfterAnyStopSignalEvenTwice) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string port = std::to_string(FreePort());
    Child c({"proxy", "run", "-port", port, "-upstream", deadUpstream()}, opts_);
    ASSERT_TRUE(
        c.WaitForStderr(" proxy running in background \xE2\x80\x94 Ctrl+C to stop and restore npm config\n"));
    c.Signal(sig);
    c.Signal(sig);
    RunResult r = c.Wait();
    EXPECT_EQ(r.status, 0) << sig << r.err;
    EXPECT_NE(r.err.find(" stopping proxy...\n"), std::string::npos);
    EXPECT_EQ(r.out, configured(port) + kRestored);
    EXPECT_EQ(calls(), setupCalls(port) + kTearCalls);
    // The log is removed so the next signal's iteration starts from an empty log.
    std::remove((dir_ / "bin/calls").c_str());
  }
}

// wrap forwards the signal to its child, whose trap writes the signal's name to work/got and exits
// 9. wrap still exits with 128 plus the signal number, e.g. 130 for SIGINT (2), and still tears
// down.
TEST_F(ProxyCommand, WrapPassesStopSignalsOnAndTearsDown) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    const std::string port = std::to_string(FreePort());
    // The command notes the signal it was given and ends on its own terms.
    Child c({"proxy", "wrap", "-port", port, "-upstream", deadUpstream(), "--", "sh", "-c",
             "trap 'echo INT > got; exit 9' INT; trap 'echo TERM > got; exit 9' TERM; "
             "trap 'echo HUP > got; exit 9' HUP; echo started >&2; while :; do sleep 0.05; done"},
            opts_);
    // The child prints "started" only after its traps are set, so the signal cannot arrive before
    // they exist.
    ASSERT_TRUE(c.WaitForStderr("started\n"));
    c.Signal(sig);
    RunResult r = c.Wait();
    EXPECT_EQ(r.status, 128 + sig) << r.err;
    EXPECT_EQ(ReadAll(dir_ / "work/got"), std::string(sig == SIGINT    ? "INT"
                                                      : sig == SIGTERM ? "TERM"
                                                                       : "HUP") +
                                              "\n");
    EXPECT_EQ(r.out, configured(port) + kRestored);
    EXPECT_EQ(calls(), setupCalls(port) + kTearCalls);
    std::remove((dir_ / "bin/calls").c_str());
  }
}

// A second start on the port first holds fails to bind, exits 1 and names the address it tried.
TEST_F(ProxyCommand, TakenPortEndsTheProcess) {
  const int free = FreePort();
  const std::string port = std::to_string(free);
  Child first({"proxy", "start", "-port", port}, opts_);
  ASSERT_TRUE(WaitForPort(free));
  RunResult r = RunQuenlatch({"proxy", "start", "-port", port}, opts_);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find(" proxy server error: listen tcp 127.0.0.1:" + port + ": bind: "), std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quenlatch::testing
