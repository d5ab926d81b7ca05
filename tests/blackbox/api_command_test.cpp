/*
 * Runs the quenlatch binary's api subcommand as a child process and checks it only from outside:
 * usage text and exit statuses, serving a scan until SIGINT, listen failures, and the rules on
 * listen addresses and token files. Each server test picks a port with FreePort, starts a Child,
 * waits until it listens, talks to it over raw HTTP and ends it with SIGINT, expecting exit status
 * 0. The token and listen checks compare the whole stderr text, so any change to those messages
 * must be matched here.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>

#include "support/http_util.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

TEST(APICommand, UsageAndHelp) {
  // A missing subcommand and a wrongly cased or unknown one, such as Start or stop, each print
  // only the one-line usage and exit 1.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"api"}, {"api", "Start"}, {"api", "stop"}}) {
    RunResult r = RunQuenlatch(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usage: quenlatch api start [flags]\n");
  }
  // -h on start exits 0 and prints the flag list on stderr, with flags in alphabetical order and
  // their defaults in parentheses.
  RunResult r = RunQuenlatch({"api", "start", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage of api start:\n"
            "  -listen string\n    \taddress to listen on: an IP address, or 0.0.0.0 or :: for every "
            "interface (default localhost: 127.0.0.1 and ::1)\n"
            "  -log-format string\n    \tlog line format: text or json (default \"text\")\n"
            "  -metrics\n    \tserve Prometheus metrics at /metrics\n"
            "  -port int\n    \tapi listen port (default 9090)\n"
            "  -profile string\n    \tdetection profile: standard or precise (default \"standard\")\n"
            "  -reports-dir string\n    \treports directory (default \".quenlatch/reports\")\n"
            "  -store string\n    \twhere verdicts and reports are kept: file, or "
            "redis://[user:password@]host:port[/db]\n"
            "  -token-file string\n    \tfile holding the bearer token every request must carry (mode 600)\n"
            "  -ui\n    \tserve the operator's page at /ui/\n"
            "  -workers int\n    \tnumber of scan workers (default 4)\n");
  // A -port value that is not a number is a flag parse error, which exits 2 rather than 1.
  r = RunQuenlatch({"api", "start", "-port", "x"});
  EXPECT_EQ(r.status, 2);
}

TEST(APICommand, ServesUntilInterrupted) {
  TempDir t;
  t.Write("pkg/a.js", "eval(x)");
  RunOptions in;
  in.cwd = t.path();
  const int port = FreePort();
  // The child runs in the temp dir, so the relative reports dir out and the scan path pkg both
  // resolve there.
  Child c({"api", "start", "-port", std::to_string(port), "-reports-dir", "out", "-workers", "2"}, in);
  ASSERT_TRUE(WaitForPort(port));
  const std::string body = R"({"path": "pkg"})";
  RawResponse scan =
      RawExchange(port, "POST /scan HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(scan.status, 200);
  // SIGINT is the expected way to stop the server: it must exit 0 and log the shutdown line after
  // the listen line, which shows the default address 127.0.0.1.
  c.Signal(SIGINT);
  RunResult r = c.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" api listening on 127.0.0.1:" + std::to_string(port) + "\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find(" api shutting down...\n"), std::string::npos) << r.err;
  // The 36 bytes from offset 14 of the scan response body are taken as the report id, and the
  // report file of that name under out must exist once the server has exited.
  EXPECT_TRUE(std::ifstream(t / ("out/" + scan.body.substr(14, 36) + ".json")).good());
}

TEST(APICommand, ListenFailuresEndWithStatus1) {
  TestServer taken([](http::ResponseWriter&, http::Request&) {});
  // A port already bound by the TestServer and a negative port both fail at listen time, so each
  // exits 1 with the server error line rather than a flag error.
  for (const std::string& p : {std::to_string(taken.port()), std::string("-1")}) {
    RunResult r = RunQuenlatch({"api", "start", "-port", p});
    EXPECT_EQ(r.status, 1) << p;
    EXPECT_NE(r.err.find(" api server error: "), std::string::npos) << r.err;
  }
}

// Retries CanConnect up to 200 times with a 50 ms poll sleep between tries, about ten seconds in
// all, to give a just-started listener time to accept.
bool connects(const std::string& ip, int port) {
  for (int i = 0; i < 200; ++i) {
    if (CanConnect(ip, port)) return true;
    ::poll(nullptr, 0, 50);
  }
  return false;
}

TEST(APICommand, ListenAddressesAndTokenFiles) {
  TempDir t;
  const std::string token = t.Write("token", "s3cret\n");
  const std::string shared = t.Write("shared", "s3cret\n");
  // token is mode 600; shared is 644 so that group and others can read it, which must be refused;
  // empty holds only a newline and must count as empty.
  const std::string empty = t.Write("empty", "\n");
  ::chmod(token.c_str(), 0600);
  ::chmod(shared.c_str(), 0644);
  ::chmod(empty.c_str(), 0600);
  const std::string wantIP = "want an IP address such as 127.0.0.1, ::1, 0.0.0.0 or ::, without a port\n";
  struct Refused {
    std::vector<std::string> flags;
    std::string err;
  };
  // Each refused flag set must exit 1 with exactly that message: a wildcard address without a
  // token, an address with a port, a host name, a token file open to others, an empty token and a
  // missing file.
  for (const Refused& c : std::vector<Refused>{
           {{"-listen", "0.0.0.0"},
            "error: listening on 0.0.0.0 lets others reach the API: give a bearer token with -token-file\n"},
           {{"-listen", "::"},
            "error: listening on :: lets others reach the API: give a bearer token with -token-file\n"},
           {{"-listen", "127.0.0.1:9090"}, "error: invalid listen address \"127.0.0.1:9090\": " + wantIP},
           {{"-listen", "example.com"}, "error: invalid listen address \"example.com\": " + wantIP},
           {{"-token-file", shared},
            "error: token file " + shared + ": open to group or others (want mode 600 or stricter)\n"},
           {{"-listen", "0.0.0.0", "-token-file", empty}, "error: token file " + empty + ": empty\n"},
           {{"-token-file", t / "none"},
            "error: token file " + t / "none" + ": No such file or directory\n"},
       }) {
    std::vector<std::string> args = {"api", "start", "-port", std::to_string(FreePort())};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = RunQuenlatch(args);
    // c.flags[1] names the failing case, so every case needs at least two flags.
    EXPECT_EQ(r.status, 1) << c.flags[1];
    EXPECT_EQ(r.err, c.err);
  }

  // The loops below skip empty addresses, so when this yields none only the loopback checks run.
  const std::string outside = NonLoopbackAddress(AF_INET);
  struct Served {
    std::vector<std::string> flags;
    std::string line;  // the address in the listen line, before the port
    std::vector<std::string> reachable, unreachable;
    bool tokenNeeded;
  };
  std::vector<Served> cases = {
      {{}, "127.0.0.1:", {"127.0.0.1"}, {outside}, false},
      {{"-listen", "0.0.0.0", "-token-file", token}, ":", {"127.0.0.1", outside}, {}, true},
      {{"-listen", "127.0.0.1", "-token-file", token}, "127.0.0.1:", {"127.0.0.1"}, {outside}, true},
  };
  if (HasIPv6Loopback()) cases.push_back({{"-listen", "[::1]"}, "[::1]:", {"::1"}, {"127.0.0.1"}, false});
  for (const Served& c : cases) {
    const int port = FreePort();
    std::vector<std::string> args = {"api", "start", "-port", std::to_string(port)};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    Child api(args);
    ASSERT_TRUE(api.WaitForStderr(" api listening on " + c.line + std::to_string(port) + "\n")) << c.line;
    for (const std::string& ip : c.reachable) {
      if (!ip.empty()) {
        EXPECT_TRUE(connects(ip, port)) << c.line << " " << ip;
      }
    }
    for (const std::string& ip : c.unreachable) {
      if (!ip.empty()) {
        EXPECT_FALSE(CanConnect(ip, port)) << c.line << " " << ip;
      }
    }
    if (c.reachable[0] == "127.0.0.1") {
      EXPECT_EQ(Get(port, "/report/none").status, c.tokenNeeded ? 401 : 404);
      EXPECT_EQ(Get(port, "/report/none", "Authorization: Bearer s3cret\r\n").status, 404);
    }
    api.Signal(SIGINT);
    RunResult r = api.Wait();
    EXPECT_EQ(r.status, 0) << r.err;
    // The token text must not appear anywhere in stderr, in any case.
    EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << "the token is never logged";
  }
}

}  // namespace
}  // namespace quenlatch::testing
