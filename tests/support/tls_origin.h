#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/raw_server.h"
#include "support/temp_dir.h"

// An HTTPS server on 127.0.0.1 with a certificate made for the test: a
// throwaway authority signs it for the names and addresses given.
namespace quenlatch::testing {

class TLSOrigin {
 public:
  // sans: "DNS:localhost", "IP:127.0.0.1", ... answer gets each request's
  // head and returns the raw answer to send ("" closes the connection).
  TLSOrigin(const std::vector<std::string>& sans, std::function<std::string(const std::string& head)> answer);
  ~TLSOrigin();
  TLSOrigin(const TLSOrigin&) = delete;
  TLSOrigin& operator=(const TLSOrigin&) = delete;

  int port() const { return raw_->port(); }
  // The authority's certificate (PEM): trust it to accept this origin.
  const std::string& caFile() const { return caFile_; }
  // Connections whose handshake succeeded.
  int connections() const { return connections_; }
  // The server name (SNI) the last client sent; "" for none.
  std::string lastServerName();

 private:
  void serve(int fd);

  TempDir dir_;
  std::string caFile_;
  std::function<std::string(const std::string&)> answer_;
  void* ctx_ = nullptr;  // SSL_CTX
  std::atomic<int> connections_{0};
  std::mutex mu_;
  std::string serverName_;
  std::unique_ptr<RawServer> raw_;  // last: its threads use the rest
};

}  // namespace quenlatch::testing
