/*
 * Builds the shared client TLS context that upstream connections start from, and readies each
 * connection for its host. One mutex guards both the override CA file and the lazily built
 * context. TrustOnly replaces the file and drops the context, so the next ClientTLS call rebuilds
 * it, while connections already holding the old shared_ptr keep using it. PrepareTLS runs on each
 * connection before its handshake, and HandshakeError explains a failed one.
 */
#include "http/tls.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <boost/asio/ip/address.hpp>
#include <mutex>

#include "http/sockets.h"
#include "http/tls_internal.h"

namespace quenlatch::http {
namespace detail {
namespace {

std::mutex mu;
std::string overrideFile;               // guarded by mu
std::shared_ptr<ssl::context> context;  // guarded by mu; made on first use

struct CurlTrust {
  std::string file;
  std::string dir;
};

// The CA bundle and directory libcurl was built with: what it verifies
// upstreams against when it is told nothing else.
CurlTrust curlTrust() {
  CurlTrust t;
#if LIBCURL_VERSION_NUM >= 0x075400
  // Only a libcurl new enough to report its built-in CA paths is asked; otherwise both stay empty
  // and makeContext falls back to OpenSSL's default verify paths.
  if (CURL* c = curl_easy_init()) {
    char* file = nullptr;
    char* dir = nullptr;
    if (curl_easy_getinfo(c, CURLINFO_CAINFO, &file) == CURLE_OK && file != nullptr) t.file = file;
    if (curl_easy_getinfo(c, CURLINFO_CAPATH, &dir) == CURLE_OK && dir != nullptr) t.dir = dir;
    curl_easy_cleanup(c);
  }
#endif
  return t;
}

std::shared_ptr<ssl::context> makeContext(const std::string& only) {
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  boost::system::error_code ec;
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
  ctx->set_verify_mode(ssl::verify_peer, ec);
  // ALPN wire format: each protocol name is preceded by its length byte, and here there is a
  // single entry.
  static const unsigned char kALPN[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(native, kALPN, sizeof kALPN);
  // An override file replaces the default trust entirely: libcurl's bundle and directory are not
  // loaded alongside it.
  if (!only.empty()) {
    ctx->load_verify_file(only, ec);
    return ctx;
  }
  const CurlTrust t = curlTrust();
  if (!t.file.empty()) ctx->load_verify_file(t.file, ec);
  if (!t.dir.empty()) ctx->add_verify_path(t.dir, ec);
  if (t.file.empty() && t.dir.empty()) ctx->set_default_verify_paths(ec);
  return ctx;
}

}  // namespace

std::string TrustOverride() {
  std::lock_guard lock(mu);
  return overrideFile;
}

std::shared_ptr<ssl::context> ClientTLS() {
  std::lock_guard lock(mu);
  // Built on first use, or on the first use after TrustOnly reset it, from whatever override is
  // current at that moment.
  if (!context) context = makeContext(overrideFile);
  return context;
}

bool PrepareTLS(SSL* s, const std::string& host) {
  boost::system::error_code ec;
  // Only whether host parses as an IPv4 or IPv6 address matters; the parsed address itself is
  // discarded.
  boost::asio::ip::make_address(host, ec);
  X509_VERIFY_PARAM* param = SSL_get0_param(s);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // For an address, the certificate must list that address and no server name is set on the
  // connection.
  if (!ec) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set_tlsext_host_name(s, host.c_str()) == 1 && SSL_set1_host(s, host.c_str()) == 1;
}

std::string HandshakeError(SSL* s, const boost::system::error_code& ec) {
  // A verification failure is reported in preference to ec, because a rejected certificate
  // otherwise shows up only as a generic handshake error.
  const long verify = SSL_get_verify_result(s);
  if (verify != X509_V_OK)
    return std::string("certificate verify failed: ") + X509_verify_cert_error_string(verify);
  return "tls handshake: " + ec.message();
}

ssl::stream<UpstreamStream::tcp::socket>& UpstreamStream::UseTLS(ssl::context& ctx) {
  // plain_ is moved into the TLS stream, so from here on socket() reaches the connection through
  // next_layer().
  tls_ = std::make_unique<ssl::stream<tcp::socket>>(std::move(plain_), ctx);
  return *tls_;
}

bool UpstreamStream::HasUnread() {
  if (HasUnreadBytes(socket().native_handle())) return true;
  if (!tls_) return false;
  SSL* s = tls_->native_handle();
  // Bytes OpenSSL has already pulled off the socket are invisible to the socket check: they sit
  // decrypted in the SSL buffer or still encrypted in the read BIO.
  return SSL_pending(s) > 0 || BIO_ctrl_pending(SSL_get_rbio(s)) > 0;
}

}  // namespace detail

void TrustOnly(const std::string& caFile) {
  std::lock_guard lock(detail::mu);
  detail::overrideFile = caFile;
  detail::context.reset();
}

}  // namespace quenlatch::http
