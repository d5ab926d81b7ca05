/*
 * Relays every request that arrives on a loopback port to a single upstream. The handler only ever
 * answers 500. The relay callback copies the method, target and headers into an http::Relay aimed
 * at the upstream, and each relay reports its errors into errors_ under mu_. ListenAndServe runs
 * on its own thread, and gtest expectations check that it succeeded and that the server started
 * listening.
 */
#include "support/relaying_server.h"

#include <gtest/gtest.h>

namespace quenlatch::testing {

RelayingServer::RelayingServer(RelayUpstream upstream)
    : server_(
          0, [](http::ResponseWriter& w, http::Request&) { http::WriteError(w, "handler", 500); },
          "127.0.0.1") {
  server_.SetRelay([this, upstream](const http::Request& r) {
    http::Relay relay;
    relay.method = r.method;
    relay.host = upstream.host;
    relay.port = std::to_string(upstream.port);
    relay.tls = upstream.tls;
    relay.target = r.target;
    relay.headers = r.headers;
    // Connection describes only the client's own hop, so it is not passed upstream.
    relay.headers.Del("Connection");
    // With TLS, Host becomes the upstream's name; over plain HTTP the client's Host is passed on.
    if (upstream.tls) relay.headers.Set("Host", upstream.host);
    relay.onError = [this](const std::string& cause) {
      std::lock_guard lock(mu_);
      errors_.push_back(cause);
    };
    return std::optional<http::Relay>(std::move(relay));
  });
  thread_ = std::thread([this] { EXPECT_TRUE(server_.ListenAndServe().ok()); });
  EXPECT_TRUE(server_.WaitListening(std::chrono::seconds(10)));
}

RelayingServer::~RelayingServer() {
  (void)server_.Shutdown(std::chrono::milliseconds(0));
  thread_.join();
}

std::vector<std::string> RelayingServer::errors() {
  std::lock_guard lock(mu_);
  return errors_;
}

}  // namespace quenlatch::testing
