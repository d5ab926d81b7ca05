#include "proxy/tunnel.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace quenlatch::proxy
