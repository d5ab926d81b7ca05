/*
 * Tests listen addresses in two ways. A table of texts is run through ParseListenHost,
 * IsLoopbackHost and DescribeListen. Live servers are also bound to each host and probed from
 * local addresses, with rows for ::1 and a non-loopback IPv4 address added only where the machine
 * has them.
 */
#include "http/listen.h"

#include <gtest/gtest.h>
#include <netinet/in.h>

#include <thread>

#include "http/server.h"
#include "support/http_util.h"

namespace quenlatch::http {
namespace {

TEST(Listen, AddressesAreIPsWithoutPorts) {
  struct Row {
    std::string text;
    std::string want;  // "" for an error
    bool loopback;
    std::string described;  // at port 8080
  };
  const std::vector<Row> rows = {
      {"localhost", "localhost", true, "127.0.0.1:8080"},
      {"127.0.0.1", "127.0.0.1", true, "127.0.0.1:8080"},
      {"127.9.8.7", "127.9.8.7", true, "127.9.8.7:8080"},
      {"::1", "::1", true, "[::1]:8080"},
      {"[::1]", "::1", true, "[::1]:8080"},
      {"0:0:0:0:0:0:0:1", "::1", true, "[::1]:8080"},
      {"::ffff:127.0.0.1", "127.0.0.1", true, "127.0.0.1:8080"},
      {"[::ffff:192.0.2.7]", "192.0.2.7", false, "192.0.2.7:8080"},
      {"0.0.0.0", "0.0.0.0", false, ":8080"},
      {"::", "::", false, ":8080"},
      {"192.0.2.7", "192.0.2.7", false, "192.0.2.7:8080"},
      {"fd00::2", "fd00::2", false, "[fd00::2]:8080"},
      {"", "", false, ""},
      {"127.0.0.1:8080", "", false, ""},
      {"[::1]:8080", "", false, ""},
      {":8080", "", false, ""},
      {"example.com", "", false, ""},
      {"LOCALHOST", "", false, ""},
      {"127.1", "", false, ""},
      {"1.2.3.256", "", false, ""},
      {"[127.0.0.1]", "", false, ""},
      {"fe80::1%eth0", "", false, ""},
      {" ::1", "", false, ""},
  };
  for (const Row& row : rows) {
    Result<std::string> got = ParseListenHost(row.text);
    // Each rejected text must fail with the exact message, which quotes the text as given,
    // including any leading space or brackets.
    if (row.want.empty()) {
      ASSERT_FALSE(got) << row.text;
      EXPECT_EQ(got.error().message(), "invalid listen address \"" + row.text +
                                           "\": want an IP address such as 127.0.0.1, ::1, 0.0.0.0 or ::, "
                                           "without a port");
      continue;
    }
    ASSERT_TRUE(got) << row.text;
    EXPECT_EQ(*got, row.want);
    EXPECT_EQ(IsLoopbackHost(*got), row.loopback) << row.text;
    EXPECT_EQ(DescribeListen(*got, 8080), row.described);
  }
}

// A server on its own thread at an ephemeral port of the host.
struct Serving {
  // Members initialize in declaration order, so server and failure exist before thread starts, and
  // the thread writes failure. listening is set in the body once WaitListening returns.
  explicit Serving(std::string host)
      : server(
            0, [](ResponseWriter& w, Request&) { w.Write("ok"); }, std::move(host)),
        thread([this] { failure = server.ListenAndServe(); }) {
    listening = server.WaitListening(std::chrono::seconds(10));
  }
  // The Shutdown status is discarded. The join that follows ensures the serving thread has ended
  // before server is destroyed.
  ~Serving() {
    (void)server.Shutdown(std::chrono::seconds(5));
    thread.join();
  }
  Server server;
  Status failure;
  std::thread thread;
  bool listening = false;
};

TEST(Listen, ServersAnswerOnlyWhereTheyListen) {
  const std::string v4 = testing::NonLoopbackAddress(AF_INET);
  const bool v6 = testing::HasIPv6Loopback();
  struct Row {
    std::string host;
    std::vector<std::string> reachable, unreachable;
  };
  std::vector<Row> rows = {
      {kLoopback, {"127.0.0.1"}, {}},
      {"127.0.0.1", {"127.0.0.1"}, {}},
      {"0.0.0.0", {"127.0.0.1"}, {}},
      {"", {"127.0.0.1"}, {}},
  };
  if (v6) {
    rows[0].reachable.push_back("::1");
    rows[1].unreachable.push_back("::1");
    rows[2].unreachable.push_back("::1");
    rows[3].reachable.push_back("::1");
    rows.push_back({"::1", {"::1"}, {"127.0.0.1"}});
  }
  if (!v4.empty()) {
    rows[0].unreachable.push_back(v4);
    rows[1].unreachable.push_back(v4);
    rows[2].reachable.push_back(v4);
    rows[3].reachable.push_back(v4);
  }
  for (const Row& row : rows) {
    Serving s(row.host);
    // When listening fails, the failure message is printed if ListenAndServe has already returned
    // one.
    ASSERT_TRUE(s.listening) << row.host << ": " << (s.failure.ok() ? "" : s.failure.error().message());
    for (const std::string& ip : row.reachable)
      EXPECT_TRUE(testing::CanConnect(ip, s.server.port())) << row.host << " " << ip;
    for (const std::string& ip : row.unreachable)
      EXPECT_FALSE(testing::CanConnect(ip, s.server.port())) << row.host << " " << ip;
  }
}

TEST(Listen, FailuresNameTheAddress) {
  Serving held("127.0.0.1");
  ASSERT_TRUE(held.listening);
  Server again(
      held.server.port(), [](ResponseWriter&, Request&) {}, "127.0.0.1");
  Status err = again.ListenAndServe();
  ASSERT_FALSE(err.ok());
  // rfind at position 0 is a prefix test: the message must begin with the described address and
  // "bind: ", whatever the system's wording after that.
  EXPECT_EQ(
      err.error().message().rfind("listen tcp 127.0.0.1:" + std::to_string(held.server.port()) + ": bind: ", 0), 0u)
      << err.error().message();
}

}  // namespace
}  // namespace quenlatch::http
