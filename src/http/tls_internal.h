#pragma once

// TLS towards upstreams on the event loops: the client context and a
// stream that is plain TCP or TLS over it.
#include <openssl/ssl.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <memory>
#include <string>

namespace quenlatch::http::detail {

namespace ssl = boost::asio::ssl;

// The CA file that replaces the defaults (TrustOnly), or "".
std::string TrustOverride();

// The context every upstream TLS connection starts from: peer certificates
// verified against the trusted authorities, TLS 1.2 at least, HTTP/1.1
// offered. A new one after TrustOnly.
std::shared_ptr<ssl::context> ClientTLS();

// Readies a connection to host: SNI for a name (an address is sent none),
// and the certificate must name that host or address, as the HTTP client
// checks it (no partial wildcards). False when OpenSSL refuses.
bool PrepareTLS(SSL* ssl, const std::string& host);

// Why a handshake failed, with the certificate's fault when that was it.
std::string HandshakeError(SSL* ssl, const boost::system::error_code& ec);

// A connection to an upstream: plain TCP, or TLS once UseTLS has been
// called. Reads and writes go to whichever it is.
class UpstreamStream {
 public:
  using tcp = boost::asio::ip::tcp;
  using executor_type = tcp::socket::executor_type;

  explicit UpstreamStream(executor_type ex) : plain_(ex) {}

  executor_type get_executor() { return plain_.get_executor(); }
  tcp::socket& socket() { return tls_ ? tls_->next_layer() : plain_; }
  // The connected socket goes under TLS; the handshake is the caller's.
  ssl::stream<tcp::socket>& UseTLS(ssl::context& ctx);
  SSL* TLSHandle() { return tls_ ? tls_->native_handle() : nullptr; }
  // Whether the upstream said something nobody asked for, or closed: on the
  // socket, or already taken in by TLS.
  bool HasUnread();

  template <class Buffers, class Handler>
  void async_read_some(const Buffers& b, Handler&& h) {
    if (tls_) {
      tls_->async_read_some(b, std::forward<Handler>(h));
    } else {
      plain_.async_read_some(b, std::forward<Handler>(h));
    }
  }
  template <class Buffers, class Handler>
  void async_write_some(const Buffers& b, Handler&& h) {
    if (tls_) {
      tls_->async_write_some(b, std::forward<Handler>(h));
    } else {
      plain_.async_write_some(b, std::forward<Handler>(h));
    }
  }

 private:
  tcp::socket plain_;  // moved-from (closed) once under TLS
  std::unique_ptr<ssl::stream<tcp::socket>> tls_;
};

}  // namespace quenlatch::http::detail
