#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>

#include "support/http_util.h"
#include "support/run.h"
#include "support/temp_dir.h"

namespace quenlatch::testing {
namespace {

TEST(APICommand, UsageAndHelp) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"api"}, {"api", "Start"}, {"api", "stop"}}) {
    RunResult r = RunQuenlatch(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "usage: quenlatch api start [flags]\n");
  }
  RunResult r = RunQuenlatch({"api", "start", "-h"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err,
            "Usage of api start:\n"
            "  -port int\n    \tapi listen port (default 9090)\n"
            "  -profile string\n    \tdetection profile: standard or precise (default \"standard\")\n"
            "  -reports-dir string\n    \treports directory (default \".quenlatch/reports\")\n"
            "  -store string\n    \twhere verdicts and reports are kept: file, or "
            "redis://[user:password@]host:port[/db]\n"
            "  -workers int\n    \tnumber of scan workers (default 4)\n");
  r = RunQuenlatch({"api", "start", "-port", "x"});
  EXPECT_EQ(r.status, 2);
}

TEST(APICommand, ServesUntilInterrupted) {
  TempDir t;
  t.Write("pkg/a.js", "eval(x)");
  RunOptions in;
  in.cwd = t.path();
  const int port = FreePort();
  Child c({"api", "start", "-port", std::to_string(port), "-reports-dir", "out", "-workers", "2"}, in);
  ASSERT_TRUE(WaitForPort(port));
  const std::string body = R"({"path": "pkg"})";
  RawResponse scan =
      RawExchange(port, "POST /scan HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(body.size()) +
                            "\r\nConnection: close\r\n\r\n" + body);
  EXPECT_EQ(scan.status, 200);
  c.Signal(SIGINT);
  RunResult r = c.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(" api listening on :" + std::to_string(port) + "\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" api shutting down...\n"), std::string::npos) << r.err;
  EXPECT_TRUE(std::ifstream(t / ("out/" + scan.body.substr(14, 36) + ".json")).good());
}

TEST(APICommand, ListenFailuresEndWithStatus1) {
  TestServer taken([](http::ResponseWriter&, http::Request&) {});
  for (const std::string& p : {std::to_string(taken.port()), std::string("-1")}) {
    RunResult r = RunQuenlatch({"api", "start", "-port", p});
    EXPECT_EQ(r.status, 1) << p;
    EXPECT_NE(r.err.find(" api server error: "), std::string::npos) << r.err;
  }
}

}  // namespace
}  // namespace quenlatch::testing
