#pragma once

#include <memory>
#include <string>
#include <thread>

#include "http/headers.h"
#include "http/server.h"

namespace quenlatch::testing {

// An HTTP server on 127.0.0.1 at an ephemeral port, serving on its own
// thread until the object goes.
class TestServer {
 public:
  explicit TestServer(http::Handler handler);
  ~TestServer();
  int port() const { return port_; }
  http::Server& server() { return *server_; }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
  int port_ = 0;
};

struct RawResponse {
  int status = 0;
  http::Headers headers;
  std::string body;  // de-chunked
  std::string raw;   // everything read
};

// Sends the text as it is to 127.0.0.1:port and reads the answer until the
// server closes (send "Connection: close"), at most timeoutSeconds.
RawResponse RawExchange(int port, const std::string& request, int timeoutSeconds = 60);

// A TCP port on 127.0.0.1 that was free a moment ago.
int FreePort();

// Whether something accepts connections on 127.0.0.1:port within the time.
bool WaitForPort(int port, int timeoutSeconds = 30);

// Whether a TCP connection to ip:port (IPv4 or IPv6 text) is accepted
// within a few seconds.
bool CanConnect(const std::string& ip, int port);

// An address of this machine's own that is not loopback nor link-local,
// of the family (AF_INET, AF_INET6); "" when it has none.
std::string NonLoopbackAddress(int family);

// Whether this machine can listen on ::1.
bool HasIPv6Loopback();

// A simple GET in origin form with Connection: close.
RawResponse Get(int port, const std::string& target, const std::string& extraHeaders = "");

}  // namespace quenlatch::testing
