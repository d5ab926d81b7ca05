#pragma once

// Relays a request to an upstream (HTTP or HTTPS) on the client
// connection's event loop: no thread waits for the upstream or the client.
#include <boost/asio/steady_timer.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "http/exchange_internal.h"
#include "http/tls_internal.h"

namespace quenlatch::http::detail {

// What the relays on one event loop share: idle keep-alive connections to
// upstreams, and a look every 100 ms at the clients still waiting for an
// answer, for any that hung up (one poll for all of them, rather than a
// system call per request).
class RelayLoop {
 public:
  explicit RelayLoop(net::io_context& ioc) : timer_(ioc) {}

  // An open connection to the key's upstream with nothing waiting to be
  // read on it, if one is idle.
  std::optional<UpstreamStream> Take(const std::string& key);
  void Put(const std::string& key, UpstreamStream conn);

  // Buffers for one exchange: the upstream's bytes as read, and a piece of
  // the body on its way to the client. Kept for the next exchange rather
  // than freed: at hundreds of exchanges at once, allocating them afresh
  // each time costs more than the relay itself.
  struct Buffers {
    beast::flat_buffer read;
    std::unique_ptr<char[]> piece;
  };
  static constexpr size_t kPiece = 32 * 1024;
  Buffers TakeBuffers();
  void GiveBack(Buffers b);

  // gone runs on the loop once the client on fd has hung up, unless
  // Unwatch came first.
  void Watch(int fd, std::function<void()> gone);
  void Unwatch(int fd);

 private:
  struct Idle {
    UpstreamStream conn;
    std::chrono::steady_clock::time_point since;
  };
  void sweep();

  std::unordered_map<std::string, std::vector<Idle>> idle_;
  std::unordered_map<int, std::function<void()>> watched_;
  std::vector<Buffers> spare_;
  net::steady_timer timer_;
  bool sweeping_ = false;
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
// there is none), so that the server can cut it when it must stop. divert
// is called instead of done when the relay's watch hands the request back,
// with nothing written to the client.
void StartRelay(RelayLoop& loop, RelayClient client, Relay relay, std::function<void(int fd)> upstream,
                std::function<void(bool keepAlive)> done, std::function<void()> divert);

}  // namespace quenlatch::http::detail
