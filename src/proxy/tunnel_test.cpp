#include "proxy/tunnel.h"

#include <gtest/gtest.h>

#include <atomic>

#include "proxy/server.h"
#include "support/http_util.h"

namespace quenlatch::proxy {
namespace {

// A tunnel is refused at once, whatever the host, with a message that says
// what to do; the upstream is never asked.
TEST(Tunnel, ConnectIsRefusedAtOnceWithAClearMessage) {
  auto s = Server::New({.port = 0, .upstream = "http://127.0.0.1:9", .cacheTTL = 0});
  ASSERT_TRUE(s.ok());
  (*s)->ListenAndServeAsync();
  const int port = (*s)->boundPort();
  for (const char* host : {"registry.yarnpkg.com:443", "registry.npmjs.org:443", "example.com:80"}) {
    testing::RawResponse r = testing::RawExchange(
        port, std::string("CONNECT ") + host + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n",
        10);
    EXPECT_EQ(r.status, 403) << host;
    EXPECT_NE(r.body.find(std::string("refused HTTPS tunnel to ") + host), std::string::npos) << r.body;
    EXPECT_NE(r.body.find("quenlatch proxy wrap"), std::string::npos) << r.body;
  }
  (void)(*s)->Shutdown(std::chrono::seconds(5));
}

// A forwarded request for a host the proxy does not stand for is refused
// at once and never reaches the upstream; the registry's names and the
// proxy's own address pass as before.
TEST(OtherHost, ForwardedRequestsForOtherHostsAreRefused) {
  std::atomic<int> asked{0};
  testing::TestServer upstream([&](http::ResponseWriter& w, http::Request&) {
    ++asked;
    w.Write("from upstream");
  });
  // The upstream by name, so that 127.0.0.1 is only the proxy's own address.
  auto s = Server::New({.port = 0,
                        .upstream = "http://localhost:" + std::to_string(upstream.port()),
                        .refuseOtherHosts = true});
  ASSERT_TRUE(s.ok());
  (*s)->ListenAndServeAsync();
  const int port = (*s)->boundPort();
  const std::string self = "127.0.0.1:" + std::to_string(port);
  struct Case {
    std::string target;
    bool refused;
  };
  const std::vector<Case> cases = {
      {"http://example.com/left-pad", true},
      {"http://127.0.0.1:" + std::to_string(port == 65535 ? 1 : port + 1) + "/left-pad", true},
      {"http://[2001:db8::1]/left-pad", true},
      {"http://localhost:" + std::to_string(upstream.port()) + "/left-pad", false},
      {"http://REGISTRY.npmjs.org/left-pad", false},
      {"http://registry.yarnpkg.com/left-pad", false},
      {"http://" + self + "/left-pad", false},
      {"http://localhost:" + std::to_string(port) + "/left-pad", false},
  };
  for (const Case& c : cases) {
    const int before = asked.load();
    const std::string host = c.target.substr(7, c.target.find('/', 7) - 7);
    testing::RawResponse r = testing::RawExchange(
        port, "GET " + c.target + " HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n", 10);
    if (c.refused) {
      EXPECT_EQ(r.status, 403) << c.target;
      EXPECT_NE(r.body.find("quenlatch: refused request for " + host + ": "), std::string::npos) << r.body;
      EXPECT_NE(r.body.find("quenlatch proxy wrap"), std::string::npos) << r.body;
      EXPECT_EQ(asked.load(), before) << c.target;
    } else {
      EXPECT_EQ(r.status, 200) << c.target;
      EXPECT_EQ(asked.load(), before + 1) << c.target;
    }
  }
  (void)(*s)->Shutdown(std::chrono::seconds(5));

  // proxy start answers every host from the upstream, as it always has.
  auto start = Server::New({.port = 0, .upstream = "http://localhost:" + std::to_string(upstream.port())});
  ASSERT_TRUE(start.ok());
  (*start)->ListenAndServeAsync();
  testing::RawResponse r = testing::RawExchange(
      (*start)->boundPort(),
      "GET http://example.com/left-pad HTTP/1.1\r\nHost: example.com\r\nConnection: close\r\n\r\n", 10);
  EXPECT_EQ(r.status, 200);
  (void)(*start)->Shutdown(std::chrono::seconds(5));
}

}  // namespace
}  // namespace quenlatch::proxy
