#pragma once

#include <string>
#include <vector>

namespace quenlatch::testing {

// A redis-server of the test's own on 127.0.0.1 at a free port, with
// persistence off, stopped (SIGKILL) when the object goes.
class RedisServer {
 public:
  // extraArgs: further settings, such as {"--requirepass", "pw"}.
  explicit RedisServer(std::vector<std::string> extraArgs = {});
  ~RedisServer();
  RedisServer(const RedisServer&) = delete;
  RedisServer& operator=(const RedisServer&) = delete;

  // Whether redis-server is installed at all (tests skip without it).
  static bool Available();

  // Whether it accepts connections (false when it could not be started).
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string url() const { return "redis://127.0.0.1:" + std::to_string(port_); }

  // Kills the server at once, as a crash would; Start brings a fresh,
  // empty one up on the same port.
  void Kill();
  bool Start();

  // Runs one command through redis-cli and returns its output, trimmed.
  std::string Cli(const std::vector<std::string>& args) const;

 private:
  std::vector<std::string> extraArgs_;
  int port_ = 0;
  int pid_ = -1;
};

}  // namespace quenlatch::testing
