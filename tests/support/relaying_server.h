#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

// A server on 127.0.0.1 that relays every request to one upstream; the
// handler answers only what the relay leaves (nothing, here, but a 500).
namespace quenlatch::testing {

struct RelayUpstream {
  std::string host = "127.0.0.1";  // a name or an address
  int port = 0;
  // HTTPS: the Host sent is the upstream's host, the name its certificate
  // must carry; plain HTTP sends the client's Host as it came.
  bool tls = false;
};

class RelayingServer {
 public:
  explicit RelayingServer(int upstreamPort)
      : RelayingServer(RelayUpstream{"127.0.0.1", upstreamPort, false}) {}
  explicit RelayingServer(RelayUpstream upstream);
  // Stops listening at once; the server's destructor cuts what still runs.
  ~RelayingServer();
  RelayingServer(const RelayingServer&) = delete;
  RelayingServer& operator=(const RelayingServer&) = delete;

  int port() const { return server_.port(); }
  // The causes the relays reported, in order.
  std::vector<std::string> errors();

 private:
  // Before the server: a relay the server's destructor cuts still reports.
  std::mutex mu_;
  std::vector<std::string> errors_;
  http::Server server_;
  std::thread thread_;
};

}  // namespace quenlatch::testing
