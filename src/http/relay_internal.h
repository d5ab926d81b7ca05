#pragma once

// Relays a request to a plain-HTTP upstream on the client connection's
// event loop: no thread waits for the upstream or the client.
#include <chrono>
#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/exchange_internal.h"

namespace quenlatch::http::detail {

// Idle keep-alive connections to upstreams, for one event loop.
class UpstreamPool {
 public:
  // An open connection to the key's upstream with nothing waiting to be
  // read on it, if one is idle.
  std::optional<tcp::socket> Take(const std::string& key);
  void Put(const std::string& key, tcp::socket sock);

 private:
  struct Idle {
    tcp::socket sock;
    std::chrono::steady_clock::time_point since;
  };
  std::unordered_map<std::string, std::vector<Idle>> idle_;
};

// The client side of a relayed exchange.
struct RelayClient {
  tcp::socket& sock;
  unsigned version;  // 10 or 11
  bool head;         // a HEAD request: the answer carries no body
  bool keepAlive;    // whether the client's connection may stay open
};

// Starts the exchange; done gets whether the client connection can carry
// another request. upstream is told the upstream socket in use (-1 once
// there is none), so that the server can cut it when it must stop.
void StartRelay(UpstreamPool& pool, RelayClient client, Relay relay, std::function<void(int fd)> upstream,
                std::function<void(bool keepAlive)> done);

}  // namespace quenlatch::http::detail
