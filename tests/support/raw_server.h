#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

// A TCP server on 127.0.0.1 that hands each connection's socket to a
// function, for peers that misbehave on purpose.
namespace quenlatch::testing {

class RawServer {
 public:
  explicit RawServer(std::function<void(int fd)> serve);
  // Cuts every connection and waits for their threads.
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void acceptLoop();

  std::function<void(int)> serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::mutex mu_;
  bool stopping_ = false;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// Reads one request head (up to the blank line) within a few seconds; empty
// when the peer closed or went quiet.
std::string ReadHead(int fd);
// Writes all of the text; false when the peer is gone.
bool WriteAll(int fd, std::string_view text);

// The number of open descriptors of this process that are not sockets
// (sockets come and go with the upstream connection cache).
size_t OpenFiles();
// The number of entries in the temporary directory whose name begins with
// the prefix.
size_t TempEntries(const std::string& prefix);

}  // namespace quenlatch::testing
