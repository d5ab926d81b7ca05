#include "http/tls.h"

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/server.h"
#include "support/http_util.h"
#include "support/relaying_server.h"
#include "support/tls_origin.h"

namespace quenlatch::http {
namespace {

using testing::RelayingServer;
using testing::TLSOrigin;

// Trusts one authority for the test's lifetime, then the defaults again.
class Trusting {
 public:
  explicit Trusting(const std::string& caFile) { TrustOnly(caFile); }
  ~Trusting() { TrustOnly(""); }
};

// A server on 127.0.0.1 that relays every request over TLS to host:port.
testing::RelayUpstream overTLS(const std::string& host, int port) { return {host, port, true}; }

// Answers with the request's target as the body; /big with 300 KB.
std::string echoTarget(const std::string& head) {
  const size_t sp = head.find(' ');
  const std::string target = head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1);
  const std::string body = target == "/big" ? std::string(300000, 'b') : target;
  return "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(TLSRelay, RelaysOverAVerifiedConnectionAndKeepsItForTheNext) {
  TLSOrigin origin({"DNS:localhost", "IP:127.0.0.1"}, echoTarget);
  Trusting trust(origin.caFile());
  {
    RelayingServer relay(overTLS("localhost", origin.port()));
    for (const char* target : {"/a", "/b", "/big", "/c"}) {
      auto r = testing::Get(relay.port(), target);
      EXPECT_EQ(r.status, 200) << target;
      EXPECT_EQ(r.body, target == std::string("/big") ? std::string(300000, 'b') : target);
    }
    EXPECT_EQ(origin.lastServerName(), "localhost");
    // Four requests, over at most one kept connection per event loop.
    EXPECT_LE(origin.connections(), 2);
    EXPECT_TRUE(relay.errors().empty());
  }
  // An address is checked against the certificate's addresses, and no
  // server name goes out for it.
  RelayingServer byAddress(overTLS("127.0.0.1", origin.port()));
  EXPECT_EQ(testing::Get(byAddress.port(), "/ip").body, "/ip");
  EXPECT_EQ(origin.lastServerName(), "");
}

// The relay and the HTTP client accept and refuse the same origins: an
// authority not trusted, a certificate for another name or address, a
// wildcard that only partly covers the name.
TEST(TLSRelay, RefusesWhatTheClientRefuses) {
  const struct {
    std::vector<std::string> sans;
    std::string host;
    bool trusted;
    bool accepted;
  } cases[] = {
      {{"DNS:localhost"}, "localhost", true, true},      {{"DNS:localhost"}, "localhost", false, false},
      {{"DNS:other.example"}, "localhost", true, false}, {{"DNS:localhost"}, "127.0.0.1", true, false},
      {{"IP:127.0.0.2"}, "127.0.0.1", true, false},      {{"DNS:local*"}, "localhost", true, false},
  };
  TLSOrigin stranger({"DNS:localhost"}, echoTarget);  // its authority is never the origin's
  for (const auto& c : cases) {
    const std::string what = c.sans[0] + " for " + c.host + (c.trusted ? "" : ", untrusted");
    TLSOrigin origin(c.sans, echoTarget);
    Trusting trust(c.trusted ? origin.caFile() : stranger.caFile());
    RelayingServer relay(overTLS(c.host, origin.port()));
    auto relayed = testing::Get(relay.port(), "/x");
    EXPECT_EQ(relayed.status, c.accepted ? 200 : 502) << what;
    const std::vector<std::string> errors = relay.errors();
    EXPECT_EQ(errors.size(), c.accepted ? 0u : 1u) << what;
    for (const std::string& e : errors)
      EXPECT_NE(e.find("certificate verify failed"), std::string::npos) << e;

    ClientRequest direct;
    direct.url = "https://" + c.host + ":" + std::to_string(origin.port()) + "/x";
    std::string body;
    ClientOutcome out = Do(
        direct, [](const ClientResponse&) { return true; },
        [&](std::string_view piece) {
          body += piece;
          return true;
        });
    EXPECT_EQ(out.error.ok(), c.accepted) << what;
    EXPECT_EQ(body, c.accepted ? "/x" : "") << what;
  }
}

}  // namespace
}  // namespace quenlatch::http
